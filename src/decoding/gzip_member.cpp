// The gzip reader's member reader (see gzip_member.h).
#include "decoding/gzip_member.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/crc32.h"
#include "common/zlib_error.h"
#include "decoding/inflate_check.h"

namespace velm {
namespace gzip_read {
namespace {

constexpr int kFHCRC = 2, kFEXTRA = 4, kFNAME = 8, kFCOMMENT = 16;
const char kEndedEarly[] = "Compressed file ended before the end-of-stream marker was reached";

// A global name as the gzip module's code sees it: its own globals, then the
// builtins. Borrowed.
PyObject* gzip_global(const ModuleState& st, const char* name) {
  PyObject* dict = PyModule_GetDict(st.gzip.get());
  if (!dict) return nullptr;
  PyObject* v = PyDict_GetItemString(dict, name);
  if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
  if (!v) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return v;
}

// raise <gzip global cls>(message)
void raise_with(const ModuleState& st, const char* cls_name, PyObject* message) {
  if (!message) return;
  PyObject* cls = gzip_global(st, cls_name);
  if (!cls) return;
  Ref exc(PyObject_CallOneArg(cls, message));
  if (!exc) return;
  if (!PyExceptionInstance_Check(exc.get())) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

void raise_with(const ModuleState& st, const char* cls_name, const char* message) {
  Ref msg(PyUnicode_FromString(message));
  raise_with(st, cls_name, msg.get());
}

void raise_ended_early(const ModuleState& st) { raise_with(st, "EOFError", kEndedEarly); }

// zlib.error for a failed inflate, worded as the zlib module words it.
void raise_inflate_error(const ModuleState& st, int err, const char* zmsg) {
  raise_zlib_error(st.zlib_error.get(), err, zmsg, kWhileDecompressing);
}

voidpf zalloc_zeroed(voidpf, uInt items, uInt size) {
  void* p = PyMem_RawCalloc(items, size);
  return p ? p : Z_NULL;
}
void zfree(voidpf, voidpf address) { PyMem_RawFree(address); }

}  // namespace

GzipMember::GzipMember(const ModuleState& st, PaddedInput& input, MemberState& state)
    : st_(st), in_(input), s_(state), own_(st.own_inflater && !zlib_chosen()) {}

GzipMember::~GzipMember() {
  if (zs_ready_) inflateEnd(&zs_);
}

int GzipMember::init() {
  if (own_) {
    inf_ = std::make_unique<Inflater>();
    return 0;
  }
  std::memset(&zs_, 0, sizeof zs_);
  zs_.zalloc = zalloc_zeroed;
  zs_.zfree = zfree;
  int err = inflateInit2(&zs_, -MAX_WBITS);
  if (err != Z_OK) {
    raise_decompressor_init_error(st_.zlib_error.get(), err, zs_.msg);
    return -1;
  }
  zs_ready_ = true;
  return 0;
}

bool GzipMember::save_inflater(std::unique_ptr<InflaterCopy>& copy) {
  if (!copy) {
    copy.reset(new (std::nothrow) InflaterCopy);
    if (!copy) return false;
    if (own_) {
      copy->inf.reset(new (std::nothrow) Inflater);
      if (!copy->inf) {
        copy.reset();
        return false;
      }
    }
  } else if (!own_) {
    inflateEnd(&copy->zs);
  }
  if (own_ ? !copy->inf->copy_from(*inf_) : inflateCopy(&copy->zs, &zs_) != Z_OK) {
    copy.reset();
    return false;
  }
  return true;
}

void GzipMember::restore_inflater(InflaterCopy& copy) {
  if (own_) {
    // The inflater's own buffer is kept, so this cannot run short of memory.
    inf_ok_ = inf_->copy_from(*copy.inf);
  } else {
    inflateEnd(&zs_);
    // After inflateEnd the copy's memory is free again; if not, the next
    // inflate reports MemoryError.
    zs_ready_ = inflateCopy(&zs_, &copy.zs) == Z_OK;
  }
}

void GzipMember::drop_copy(InflaterCopy& copy) {
  if (!own_) inflateEnd(&copy.zs);
}

// DecompressReader.seek(target, 0); returns the new position.
Py_ssize_t GzipMember::seek(Py_ssize_t offset) {
  if (offset < s_.member_pos) {
    if (rewind() < 0) return -1;
  } else {
    offset -= s_.member_pos;
  }
  char scratch[kBufferSize];
  while (offset > 0) {
    Py_ssize_t got = read(scratch, offset < kBufferSize ? offset : kBufferSize);
    if (got < 0) return -1;
    if (got == 0) break;
    offset -= got;
  }
  return s_.member_pos;
}

int GzipMember::rewind() {
  if (in_.seek_start() < 0) return -1;
  s_.member_pos = 0;
  new_decompressor();
  s_.new_member = true;
  return 0;
}

void GzipMember::new_decompressor() {
  if (own_)
    inf_->reset();
  else
    inflateReset(&zs_);
  s_.zeof = false;
}

// _GzipReader.read(size): at most `size` bytes of one inflate call into
// `dst`; 0 at the end of the input.
Py_ssize_t GzipMember::read(char* dst, Py_ssize_t size) {
  if (size == 0) return 0;
  Py_ssize_t produced = 0;
  for (;;) {
    if (s_.zeof) {
      if (read_eof() < 0) return -1;
      s_.new_member = true;
      new_decompressor();
    }
    if (s_.new_member) {
      s_.crc = 0;
      s_.stream_size = 0;
      int h = read_gzip_header();
      if (h < 0) return -1;
      if (h == 0) return 0;
      s_.new_member = false;
      s_.last_mtime = header_mtime_;
      s_.have_mtime = true;
    }
    Val buf;
    if (in_.read(kBufferSize, buf) < 0) return -1;
    Py_buffer view;
    const char* in = buf.p;
    Py_ssize_t in_len = buf.n;
    if (buf.other) {
      if (PyObject_GetBuffer(buf.obj.get(), &view, PyBUF_SIMPLE) < 0) return -1;
      in = static_cast<const char*>(view.buf);
      in_len = view.len;
    }
    Py_ssize_t left = 0;
    int rc = decompress(in, in_len, dst, size, &produced, &left);
    if (rc == 0 && left > 0) rc = in_.prepend(Val::span(in + in_len - left, left));
    if (buf.other) PyBuffer_Release(&view);
    if (rc < 0) return -1;
    if (produced != 0) break;
    int empty = compare(buf, "", 0, Py_EQ);
    if (empty < 0) return -1;
    if (empty) {
      if (!in_.detached) raise_ended_early(st_);
      return -1;
    }
  }
  s_.crc = crc32_extend(s_.crc, dst, static_cast<size_t>(produced));
  s_.stream_size += static_cast<unsigned long long>(produced);
  s_.member_pos += produced;
  return produced;
}

// zlib.Decompress.decompress(data, max_length): one output area of
// max_length bytes (the host fills the same bytes block by block); the
// output of a failing call is discarded by the caller. Sets *left to the
// input not consumed (unconsumed_tail or unused_data). Inflate runs
// without the GIL, as in the host; the input is the reader's own storage,
// a bytes object or a buffer held exported, so nothing can change it.
int GzipMember::decompress(const char* in, Py_ssize_t in_len, char* out, Py_ssize_t max_length,
                           Py_ssize_t* produced, Py_ssize_t* left) {
  if (own_) return own_decompress(in, in_len, out, max_length, produced, left);
  if (!zs_ready_) {
    if (!in_.detached) PyErr_NoMemory();
    return -1;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  Py_ssize_t ibuflen = in_len;
  zs_.next_out = reinterpret_cast<Bytef*>(out);
  Py_ssize_t out_rest = max_length;
  zs_.avail_out = 0;
  int err = Z_OK;
  do {
    zs_.avail_in = static_cast<uInt>(ibuflen < static_cast<Py_ssize_t>(UINT_MAX) ? ibuflen : UINT_MAX);
    ibuflen -= zs_.avail_in;
    do {
      if (zs_.avail_out == 0) {
        if (out_rest == 0) goto save;
        zs_.avail_out = static_cast<uInt>(out_rest < static_cast<Py_ssize_t>(UINT_MAX) ? out_rest : UINT_MAX);
        out_rest -= zs_.avail_out;
      }
      err = inflate(&zs_, Z_SYNC_FLUSH);
      if (err != Z_OK && err != Z_BUF_ERROR && err != Z_STREAM_END) goto save;
    } while (zs_.avail_out == 0);
  } while (err != Z_STREAM_END && ibuflen != 0);
save:
  *left = (in + in_len) - reinterpret_cast<const char*>(zs_.next_in);
  zs_.avail_in = 0;
  if (err == Z_STREAM_END) {
    s_.zeof = true;
  } else if (err != Z_OK && err != Z_BUF_ERROR) {
    if (!in_.detached) raise_inflate_error(st_, err, zs_.msg);
    return -1;
  }
  *produced = reinterpret_cast<char*>(zs_.next_out) - out;
  return 0;
}

// The same call with the reader's own inflater, which gives what zlib
// gives on every call.
int GzipMember::own_decompress(const char* in, Py_ssize_t in_len, char* out, Py_ssize_t max_length,
                               Py_ssize_t* produced, Py_ssize_t* left) {
  size_t consumed = 0, made = 0;
  const Inflater::Result r =
      inf_ok_ ? inf_->inflate(reinterpret_cast<const uint8_t*>(in), static_cast<size_t>(in_len),
                              reinterpret_cast<uint8_t*>(out), static_cast<size_t>(max_length), &consumed, &made)
              : Inflater::Result::kNoMemory;
  if (r == Inflater::Result::kNoMemory) {
    if (!in_.detached) PyErr_NoMemory();
    return -1;
  }
  *left = in_len - static_cast<Py_ssize_t>(consumed);
  if (r == Inflater::Result::kStreamEnd) {
    s_.zeof = true;
  } else if (r == Inflater::Result::kError) {
    if (!in_.detached)
      raise_inflate_error(st_, Z_DATA_ERROR, inf_->message());
    return -1;
  }
  *produced = static_cast<Py_ssize_t>(made);
  return 0;
}

// _read_exact(fp, n): into `data` (a span that stays valid until the next
// read of the padded input, or an object).
int GzipMember::read_exact(Py_ssize_t n, Val& data, std::string& acc) {
  if (in_.read(n, data) < 0) return -1;
  bool accumulating = false;
  for (;;) {
    Py_ssize_t have = length(data);
    if (have < 0) return -1;
    if (have >= n) return 0;
    if (!data.other && !accumulating) {
      acc.assign(data.p, data.n);
      data = Val::span(acc.data(), static_cast<Py_ssize_t>(acc.size()));
      accumulating = true;
    }
    Val b;
    if (in_.read(n - have, b) < 0) return -1;
    int t = truth(b);
    if (t < 0) return -1;
    if (!t) {
      if (!in_.detached) raise_ended_early(st_);
      return -1;
    }
    if (!data.other && !b.other) {
      acc.append(b.p, b.n);
      data = Val::span(acc.data(), static_cast<Py_ssize_t>(acc.size()));
    } else {  // data += b
      Ref lhs(data.object());
      if (!lhs) return -1;
      Ref rhs(b.object());
      if (!rhs) return -1;
      Ref sum(PyNumber_InPlaceAdd(lhs.get(), rhs.get()));
      if (!sum) return -1;
      data = Val::of(std::move(sum));
      if (!data.other) {
        acc.assign(data.p, data.n);
        data = Val::span(acc.data(), static_cast<Py_ssize_t>(acc.size()));
      }
      accumulating = true;
    }
  }
}

// struct.unpack(fmt, data) for bytes of the expected size, natively; any
// other value through the struct module, for its result or its error.
// Fills `fields` with the integers of the format.
int GzipMember::unpack(const char* fmt, Py_ssize_t size, const Val& data, unsigned long long* fields, int count) {
  if (!data.other && data.n == size) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(data.p);
    if (size == 8 && count == 3) {  // "<BBIxx"
      fields[0] = b[0];
      fields[1] = b[1];
      fields[2] = b[2] | (b[3] << 8) | (b[4] << 16) | (static_cast<unsigned long long>(b[5]) << 24);
    } else if (size == 8 && count == 2) {  // "<II"
      fields[0] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned long long>(b[3]) << 24);
      fields[1] = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<unsigned long long>(b[7]) << 24);
    } else {  // "<H"
      fields[0] = b[0] | (b[1] << 8);
    }
    return 0;
  }
  if (in_.detached) return -1;
  PyObject* dict = PyModule_GetDict(st_.gzip.get());
  PyObject* st = PyDict_GetItemWithError(dict, st_.s_struct.get());
  if (!st) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'struct' is not defined");
    return -1;
  }
  Ref obj(data.object());
  if (!obj) return -1;
  Ref f(PyUnicode_FromString(fmt));
  if (!f) return -1;
  PyObject* args[] = {st, f.get(), obj.get()};
  Ref t(PyObject_VectorcallMethod(st_.s_unpack.get(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!t) return -1;
  if (!PyTuple_Check(t.get()) || PyTuple_GET_SIZE(t.get()) != count) {
    PyErr_SetString(PyExc_ValueError, "unexpected result of struct.unpack");
    return -1;
  }
  for (int i = 0; i < count; i++) {
    fields[i] = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(t.get(), i));
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

// Reads and discards a zero-terminated field, one byte per read.
int GzipMember::skip_string() {
  for (;;) {
    Val s;
    if (in_.read(1, s) < 0) return -1;
    int t = truth(s);
    if (t < 0) return -1;
    if (!t) return 0;
    int z = compare(s, "\0", 1, Py_EQ);
    if (z < 0) return -1;
    if (z) return 0;
  }
}

// gzip._read_gzip_header: 1 for a member, 0 at the end of the input.
int GzipMember::read_gzip_header() {
  Val magic;
  if (in_.read(2, magic) < 0) return -1;
  int empty = compare(magic, "", 0, Py_EQ);
  if (empty < 0) return -1;
  if (empty) return 0;
  int other = compare(magic, "\037\213", 2, Py_NE);
  if (other < 0) return -1;
  if (other) {
    if (in_.detached) return -1;
    Ref obj(magic.object());
    if (!obj) return -1;
    Ref fmt(PyUnicode_FromString("Not a gzipped file (%r)"));
    if (!fmt) return -1;
    Ref msg(PyUnicode_Format(fmt.get(), obj.get()));
    raise_with(st_, "BadGzipFile", msg.get());
    return -1;
  }
  std::string acc;
  Val data;
  unsigned long long f[3];
  if (read_exact(8, data, acc) < 0 || unpack("<BBIxx", 8, data, f, 3) < 0) return -1;
  if (f[0] != 8) {
    if (in_.detached) return -1;
    raise_with(st_, "BadGzipFile", "Unknown compression method");
    return -1;
  }
  header_mtime_ = static_cast<unsigned long>(f[2]);
  const unsigned long long flag = f[1];
  if (flag & kFEXTRA) {
    unsigned long long extra_len;
    if (read_exact(2, data, acc) < 0 || unpack("<H", 2, data, &extra_len, 1) < 0) return -1;
    if (read_exact(static_cast<Py_ssize_t>(extra_len), data, acc) < 0) return -1;
  }
  if (flag & kFNAME && skip_string() < 0) return -1;
  if (flag & kFCOMMENT && skip_string() < 0) return -1;
  if (flag & kFHCRC && read_exact(2, data, acc) < 0) return -1;
  return 1;
}

// _GzipReader._read_eof: the trailer, then the zero padding.
int GzipMember::read_eof() {
  std::string acc;
  Val data;
  unsigned long long f[2];
  if (read_exact(8, data, acc) < 0 || unpack("<II", 8, data, f, 2) < 0) return -1;
  if (f[0] != s_.crc) {
    if (in_.detached) return -1;
    char msg[80];
    std::snprintf(msg, sizeof msg, "CRC check failed 0x%llx != 0x%lx", f[0], static_cast<unsigned long>(s_.crc));
    raise_with(st_, "BadGzipFile", msg);
    return -1;
  }
  if (f[1] != (s_.stream_size & 0xffffffffULL)) {
    if (in_.detached) return -1;
    raise_with(st_, "BadGzipFile", "Incorrect length of data produced");
    return -1;
  }
  Val c;
  for (;;) {
    if (in_.read(1, c) < 0) return -1;
    int z = compare(c, "\0", 1, Py_EQ);
    if (z < 0) return -1;
    if (!z) break;
  }
  int t = truth(c);
  if (t < 0) return -1;
  if (t) return in_.prepend(c);
  return 0;
}

}  // namespace gzip_read
}  // namespace velm
