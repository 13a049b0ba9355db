// The gzip reader's top layer, as io.BufferedReader with an 8192-byte
// buffer over the member reader: it decides the sizes asked of the member
// reader.
#pragma once
#include <string>

#include "decoding/gzip_member.h"
#include "decoding/gzip_state.h"

namespace velm {
namespace gzip_read {

class BufferedInput {
 public:
  // `raw` and `state` outlive the buffered reader.
  BufferedInput(GzipMember& raw, BufferedState& state) : raw_(raw), s_(state) {}

  // BufferedReader.seek(1, 0): 0, or -1 with an exception.
  int seek_first();
  // BufferedReader.read(n), appended to `out`; on error nothing is appended.
  Py_ssize_t read(size_t n, std::string& out) {
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX)) return too_large();
    const Py_ssize_t want = static_cast<Py_ssize_t>(n);
    if (want <= readahead()) {  // served from the buffer
      out.append(s_.buffer + s_.pos, n);
      s_.pos += want;
      return want;
    }
    return read_through(want, out);
  }
  // Hands what the buffer holds unread to `unread`, leaving it empty.
  void give_up(std::string* unread);

 private:
  Py_ssize_t readahead() const { return s_.read_end != -1 ? s_.read_end - s_.pos : 0; }
  Py_ssize_t raw_offset() const { return (s_.read_end != -1 && s_.raw_pos >= 0) ? s_.raw_pos - s_.pos : 0; }
  static Py_ssize_t too_large();
  Py_ssize_t read_through(Py_ssize_t n, std::string& out);
  Py_ssize_t raw_readinto(char* dst, Py_ssize_t len);
  Py_ssize_t fill_buffer();
  Py_ssize_t read_generic(Py_ssize_t n, std::string& out);

  GzipMember& raw_;
  BufferedState& s_;
};

}  // namespace gzip_read
}  // namespace velm
