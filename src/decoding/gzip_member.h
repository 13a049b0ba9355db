// The gzip reader's middle layer, as gzip._GzipReader over its
// DecompressReader: member headers, one inflate call of at most the
// requested size per read, trailers with their CRC-32 and length checks,
// the zero padding between members. It reads through the padded input and
// inflates with the reader's own inflater, or with zlib's as the module
// chose when it loaded (or the environment asks since).
#pragma once
#include <zlib.h>

#include <memory>

#include "common/module_state.h"
#include "decoding/gzip_padded_input.h"
#include "decoding/gzip_state.h"
#include "decoding/inflate.h"

namespace velm {
namespace gzip_read {

// A copy of the inflater's state, kept beside a copy of the GzipState.
struct InflaterCopy {
  z_stream zs;                    // zlib's state, or
  std::unique_ptr<Inflater> inf;  // the inflater's
};

class GzipMember {
 public:
  // `input` and `state` outlive the member reader.
  GzipMember(const ModuleState& st, PaddedInput& input, MemberState& state);
  ~GzipMember();
  GzipMember(const GzipMember&) = delete;
  GzipMember& operator=(const GzipMember&) = delete;

  // Makes the inflater: 0, or -1 with an exception.
  int init();

  // _GzipReader.read(size): at most `size` bytes of one inflate call into
  // `dst`; 0 at the end of the input.
  Py_ssize_t read(char* dst, Py_ssize_t size);
  // DecompressReader.seek(target, 0); returns the new position.
  Py_ssize_t seek(Py_ssize_t offset);
  Py_ssize_t tell() const { return s_.member_pos; }
  bool detached() const { return in_.detached; }

  // The MTIME of the last member header read.
  bool have_mtime() const { return s_.have_mtime; }
  unsigned long last_mtime() const { return s_.last_mtime; }

  // The inflater's state into `copy` (made when null): false when out of
  // memory, the copy then dropped. restore_inflater puts it back.
  bool save_inflater(std::unique_ptr<InflaterCopy>& copy);
  void restore_inflater(InflaterCopy& copy);
  // Frees a copy made by save_inflater.
  void drop_copy(InflaterCopy& copy);

 private:
  int rewind();
  void new_decompressor();
  int decompress(const char* in, Py_ssize_t in_len, char* out, Py_ssize_t max_length, Py_ssize_t* produced,
                 Py_ssize_t* left);
  int own_decompress(const char* in, Py_ssize_t in_len, char* out, Py_ssize_t max_length, Py_ssize_t* produced,
                     Py_ssize_t* left);
  int read_exact(Py_ssize_t n, Val& data, std::string& acc);
  int unpack(const char* fmt, Py_ssize_t size, const Val& data, unsigned long long* fields, int count);
  int skip_string();
  int read_gzip_header();
  int read_eof();

  const ModuleState& st_;
  PaddedInput& in_;
  MemberState& s_;

  const bool own_;
  std::unique_ptr<Inflater> inf_;
  bool inf_ok_ = true;
  z_stream zs_;
  bool zs_ready_ = false;

  unsigned long header_mtime_ = 0;  // of the header being read
};

}  // namespace gzip_read
}  // namespace velm
