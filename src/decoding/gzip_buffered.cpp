// The gzip reader's buffered reader (see gzip_buffered.h).
#include "decoding/gzip_buffered.h"

#include <cerrno>

#include "common/cpython_internals.h"
#include "common/errors.h"

namespace velm {
namespace gzip_read {
namespace {

// True (and the exception cleared) when the pending exception is an
// OSError with errno EINTR.
bool trap_eintr() {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  FetchedError error = FetchedError::fetch();
  PyObject* err_no = error.value() ? cpython::os_error_errno(error.value()) : nullptr;
  if (err_no) {
    Ref eintr(PyLong_FromLong(EINTR));
    if (eintr && PyObject_RichCompareBool(err_no, eintr.get(), Py_EQ) > 0) return true;
  }
  error.restore();
  return false;
}

}  // namespace

int BufferedInput::seek_first() {
  const Py_ssize_t target = 1;
  Py_ssize_t avail = readahead();
  if (avail > 0) {
    Py_ssize_t offset = target - (s_.abs_pos - raw_offset());
    if (offset >= -s_.pos && offset <= avail) {
      s_.pos += offset;
      return 0;
    }
  }
  Py_ssize_t n = raw_.seek(target);
  if (n < 0) return -1;
  s_.abs_pos = n;
  s_.raw_pos = -1;
  s_.read_end = -1;
  return 0;
}

void BufferedInput::give_up(std::string* unread) {
  unread->append(s_.buffer + s_.pos, static_cast<size_t>(readahead()));
  s_.pos = 0;
  s_.raw_pos = 0;
  s_.read_end = -1;
}

Py_ssize_t BufferedInput::too_large() {
  PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
  return -1;
}

Py_ssize_t BufferedInput::read_through(Py_ssize_t n, std::string& out) {
  const size_t base = out.size();
  Py_ssize_t r = read_generic(n, out);
  if (r < 0) out.resize(base);
  return r;
}

// One readinto() of the raw stream: at most `len` bytes into `dst`. Like
// the host's buffered reader, it calls again when the call failed with an
// OSError whose errno is EINTR.
Py_ssize_t BufferedInput::raw_readinto(char* dst, Py_ssize_t len) {
  Py_ssize_t n;
  do {
    n = raw_.read(dst, len);
  } while (n < 0 && !raw_.detached() && trap_eintr());
  if (n > 0 && s_.abs_pos != -1) s_.abs_pos += n;
  return n;
}

Py_ssize_t BufferedInput::fill_buffer() {
  Py_ssize_t start = s_.read_end != -1 ? s_.read_end : 0;
  Py_ssize_t n = raw_readinto(s_.buffer + start, kBufferSize - start);
  if (n <= 0) return n;
  s_.read_end = start + n;
  s_.raw_pos = start + n;
  return n;
}

// _bufferedreader_read_generic: the request is larger than what the
// buffer holds. Appends to `out`; on error the caller drops what was
// appended (the host's read returns nothing then either).
Py_ssize_t BufferedInput::read_generic(Py_ssize_t n, std::string& out) {
  Py_ssize_t current = readahead();
  const size_t base = out.size();
  out.append(s_.buffer + s_.pos, current);
  Py_ssize_t remaining = n - current;
  Py_ssize_t written = current;
  s_.pos += current;
  s_.read_end = -1;
  while (remaining > 0) {
    // Whole blocks go straight to the caller; the last block goes
    // through the buffer.
    Py_ssize_t r = remaining & ~(kBufferSize - 1);
    if (r == 0) break;
    out.resize(base + written + r);
    r = raw_readinto(&out[base + written], r);
    if (r < 0) return -1;
    out.resize(base + written + r);
    if (r == 0) return written;
    remaining -= r;
    written += r;
  }
  s_.pos = 0;
  s_.raw_pos = 0;
  s_.read_end = 0;
  while (remaining > 0 && s_.read_end < kBufferSize) {
    Py_ssize_t r = fill_buffer();
    if (r < 0) return -1;
    if (r == 0) return written;
    Py_ssize_t take = remaining > r ? r : remaining;
    out.append(s_.buffer + s_.pos, take);
    written += take;
    s_.pos += take;
    remaining -= take;
  }
  return written;
}

}  // namespace gzip_read
}  // namespace velm
