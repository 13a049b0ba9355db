// The gzip reader: a native equivalent of
// gzip.GzipFile(fileobj=file_obj, mode="rb") for the way the record parser
// drives it (seek(1), then read(n) calls).
//
// It is built from the same three layers as the host's reader, each one
// following the host's code step by step, so that the caller's object sees
// the same read calls with the same sizes in the same order, and each call
// returns the same bytes or raises the same exception:
//   - the padded input (gzip._PaddedFile): the caller's object read through
//     file_obj.read(size), with a buffer of bytes put back in front of it;
//   - the member reader (gzip._GzipReader): member headers, inflate of
//     at most the requested size per call, trailers with CRC and length checks,
//     zero padding between members;
//   - the buffered reader (io.BufferedReader with an 8192-byte buffer) on top,
//     which decides the sizes asked of the member reader.
//
// What file_obj.read returns is normally bytes and is handled natively. Any
// other object goes through the same Python operations (concatenation,
// slicing, comparison, len, the buffer protocol, struct.unpack) that the
// host's code applies to it, so that odd objects give the same results and
// errors as well.
//
// This reproduces the host's reading call for call; the tests that guard it
// are tests/test_gzip_reader.py and tests/test_round_trip.py.
#include "decoding/gzip_reader.h"

#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/call_lock.h"
#include "common/cpython_internals.h"
#include "common/crc32.h"
#include "common/errors.h"
#include "decoding/inflate.h"
#include "decoding/inflate_check.h"
#include "decoding/read_ahead.h"

namespace velm {
namespace {

constexpr Py_ssize_t kBufferSize = 8192;  // io.DEFAULT_BUFFER_SIZE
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
void raise_zlib_error(const ModuleState& st, const z_stream& zs, int err) {
  const char* zmsg = nullptr;
  if (err == Z_VERSION_ERROR) zmsg = "library version mismatch";
  if (!zmsg) zmsg = zs.msg;
  if (!zmsg) {
    switch (err) {
      case Z_BUF_ERROR:
        zmsg = "incomplete or truncated stream";
        break;
      case Z_STREAM_ERROR:
        zmsg = "inconsistent stream state";
        break;
      case Z_DATA_ERROR:
        zmsg = "invalid input data";
        break;
    }
  }
  if (zmsg)
    PyErr_Format(st.zlib_error.get(), "Error %d %s: %.200s", err, "while decompressing data", zmsg);
  else
    PyErr_Format(st.zlib_error.get(), "Error %d %s", err, "while decompressing data");
}

voidpf zalloc_zeroed(voidpf, uInt items, uInt size) {
  void* p = PyMem_RawCalloc(items, size);
  return p ? p : Z_NULL;
}
void zfree(voidpf, voidpf address) { PyMem_RawFree(address); }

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

// A value read from the padded input. Bytes are a span (into the reader's
// own storage or into the bytes object held in `obj`); any other object is
// `obj` with `other` set, and is handled through Python operations.
struct Val {
  Ref obj;
  const char* p = nullptr;
  Py_ssize_t n = 0;
  bool other = false;

  static Val span(const char* p, Py_ssize_t n) {
    Val v;
    v.p = p;
    v.n = n;
    return v;
  }
  static Val of(Ref o) {
    Val v;
    if (PyBytes_CheckExact(o.get())) {
      v.p = PyBytes_AS_STRING(o.get());
      v.n = PyBytes_GET_SIZE(o.get());
    } else {
      v.other = true;
    }
    v.obj = std::move(o);
    return v;
  }
  // The value as a Python object (a new bytes object for a span).
  Ref object() const {
    if (obj) return obj;
    return Ref(PyBytes_FromStringAndSize(p, n));
  }
};

// bool(v); -1 on error.
int truth(const Val& v) { return v.other ? PyObject_IsTrue(v.obj.get()) : v.n != 0; }

// v == lit (op Py_EQ) or v != lit (op Py_NE), as Python evaluates it.
int compare(const Val& v, const char* lit, Py_ssize_t len, int op) {
  if (!v.other) {
    bool eq = v.n == len && (len == 0 || std::memcmp(v.p, lit, len) == 0);
    return op == Py_EQ ? eq : !eq;
  }
  Ref rhs(PyBytes_FromStringAndSize(lit, len));
  if (!rhs) return -1;
  Ref r(PyObject_RichCompare(v.obj.get(), rhs.get(), op));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// len(v); -1 on error.
Py_ssize_t length(const Val& v) { return v.other ? PyObject_Length(v.obj.get()) : v.n; }

class GzipSource : public ByteSource, public SteppedSource {
 public:
  GzipSource(const ModuleState& st, PyObject* file_obj) : st_(st), file_(Ref::borrow(file_obj)) {}

  ~GzipSource() override {
    if (zs_ready_) inflateEnd(&zs_);
    if (saved_ && !own_) inflateEnd(&saved_->zs);
    calls_.dispose();
  }

  // Reads ahead of the consumer over the bytes of its object.
  void read_ahead(ReadAhead::Kind kind) { ahead_ = std::make_unique<ReadAhead>(st_, *this, file_.get(), kind); }

  int init() {
    buffer_ = std::make_unique<char[]>(kBufferSize);
    if (calls_.init() < 0) return -1;
    if (own_) {
      inf_ = std::make_unique<Inflater>();
      return 0;
    }
    std::memset(&zs_, 0, sizeof zs_);
    zs_.zalloc = zalloc_zeroed;
    zs_.zfree = zfree;
    int err = inflateInit2(&zs_, -MAX_WBITS);
    if (err == Z_MEM_ERROR) {
      PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for decompression object");
      return -1;
    }
    if (err != Z_OK) {
      raise_zlib_error(st_, zs_, err);
      return -1;
    }
    zs_ready_ = true;
    return 0;
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(file_.get());
    Py_VISIT(pobj_.get());
    if (saved_) Py_VISIT(saved_->pobj.get());
    if (ahead_) return ahead_->traverse(visit, arg);
    return 0;
  }

  // BufferedReader.seek(1, 0).
  int seek_first() override {
    const Py_ssize_t target = 1;
    Py_ssize_t avail = readahead();
    if (avail > 0) {
      Py_ssize_t offset = target - (abs_pos_ - raw_offset());
      if (offset >= -pos_ && offset <= avail) {
        pos_ += offset;
        return 0;
      }
    }
    Py_ssize_t n = raw_seek(target);
    if (n < 0) return -1;
    abs_pos_ = n;
    raw_pos_ = -1;
    read_end_ = -1;
    return 0;
  }

  // One read at a time, as the host's buffered reader has it: the stream
  // that a replaced block reader gets shares this source, and a read may
  // let other threads run (reading ahead without the GIL, or the file
  // object's own read), so a read from another thread waits, with the GIL
  // released, and one made from inside a read of the same thread fails.
  Py_ssize_t read(size_t n, std::string& out) override {
    if (calls_.enter("reentrant call inside a gzip read stream") < 0) return -1;
    CallLock::Held held{calls_};
    return ahead_ ? ahead_->read(n, out) : step_read(n, out);
  }

  bool last_read_is_text(size_t* chars) const override { return ahead_ && ahead_->last_read_is_text(chars); }

  // ---- the layers handed to Python as a GzipFile ------------------------------

  int give_up_buffer(std::string* unread) override {
    if (ahead_) {
      const int rc = ahead_->stop();
      ahead_.reset();
      if (rc < 0) {
        PyErr_SetString(PyExc_RuntimeError, "the gzip read stream could not stop reading ahead");
        return -1;
      }
    }
    unread->append(buffer_.get() + pos_, static_cast<size_t>(readahead()));
    pos_ = 0;
    raw_pos_ = 0;
    read_end_ = -1;
    return 1;
  }
  Py_ssize_t raw_read(char* dst, Py_ssize_t n) override { return member_read(dst, n); }
  Py_ssize_t raw_tell() const override { return member_pos_; }
  Py_ssize_t raw_seek_to(Py_ssize_t offset) override { return raw_seek(offset); }
  PyObject* gzip_name() const override { return name_ ? Py_NewRef(name_.get()) : PyUnicode_FromString(""); }
  PyObject* last_mtime() const override {
    if (!have_mtime_) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(last_mtime_);
  }
  PyObject* file_object() const override { return file_.get(); }
  void set_name(Ref name) { name_ = std::move(name); }

  // The gzip reader finds damage by inflating the rest: the reads that the
  // host's block reader makes when it tries ever longer texts to the end.
  int read_on_for_damage() override {
    std::string scratch;
    for (;;) {
      scratch.clear();
      Py_ssize_t n = read(4096, scratch);
      if (n <= 0) return n < 0 ? -1 : 0;
    }
  }

  // ---- reading ahead --------------------------------------------------------

  void attach_input(MemoryInput* input, bool detached) override {
    input_ = input;
    detached_ = detached;
  }

  void attach_made_reads(MadeReads* made) override { made_ = made; }

  int save_state() override {
    if (pobj_) return 1;  // its restoring would touch Python objects, perhaps without the GIL
    if (!saved_) {
      saved_.reset(new (std::nothrow) Saved);
      if (!saved_) return -1;
      if (own_) {
        saved_->inf.reset(new (std::nothrow) Inflater);
        if (!saved_->inf) {
          saved_.reset();
          return -1;
        }
      }
    } else if (!own_) {
      inflateEnd(&saved_->zs);
    }
    if (own_ ? !saved_->inf->copy_from(*inf_) : inflateCopy(&saved_->zs, &zs_) != Z_OK) {
      saved_.reset();
      return -1;
    }
    Saved& s = *saved_;
    s.pad = pad_;
    s.poff = poff_;
    s.pobj = pobj_;
    s.plength = plength_;
    s.pread = pread_;
    s.zeof = zeof_;
    s.new_member = new_member_;
    s.crc = crc_;
    s.stream_size = stream_size_;
    s.member_pos = member_pos_;
    s.buffer.assign(buffer_.get(), kBufferSize);
    s.pos = pos_;
    s.raw_pos = raw_pos_;
    s.read_end = read_end_;
    s.abs_pos = abs_pos_;
    return 0;
  }

  void restore_state() override {
    Saved& s = *saved_;
    if (own_) {
      // The inflater's own buffer is kept, so this cannot run short of memory.
      inf_ok_ = inf_->copy_from(*s.inf);
    } else {
      inflateEnd(&zs_);
      // After inflateEnd the copy's memory is free again; if not, the next
      // inflate reports MemoryError.
      zs_ready_ = inflateCopy(&zs_, &s.zs) == Z_OK;
    }
    pad_ = s.pad;
    poff_ = s.poff;
    pobj_ = s.pobj;
    plength_ = s.plength;
    pread_ = s.pread;
    zeof_ = s.zeof;
    new_member_ = s.new_member;
    crc_ = s.crc;
    stream_size_ = s.stream_size;
    member_pos_ = s.member_pos;
    std::memcpy(buffer_.get(), s.buffer.data(), kBufferSize);
    pos_ = s.pos;
    raw_pos_ = s.raw_pos;
    read_end_ = s.read_end;
    abs_pos_ = s.abs_pos;
  }

  // BufferedReader.read(n).
  Py_ssize_t step_read(size_t n_req, std::string& out) override {
    if (n_req > static_cast<size_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C ssize_t");
      return -1;
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(n_req);
    Py_ssize_t current = readahead();
    if (n <= current) {  // served from the buffer
      out.append(buffer_.get() + pos_, n);
      pos_ += n;
      return n;
    }
    const size_t base = out.size();
    Py_ssize_t r = read_generic(n, out);
    if (r < 0) out.resize(base);
    return r;
  }

 private:
  // ---- buffered reader ----------------------------------------------------

  Py_ssize_t readahead() const { return read_end_ != -1 ? read_end_ - pos_ : 0; }
  Py_ssize_t raw_offset() const { return (read_end_ != -1 && raw_pos_ >= 0) ? raw_pos_ - pos_ : 0; }

  // One readinto() of the raw stream: at most `len` bytes into `dst`. Like
  // the host's buffered reader, it calls again when the call failed with an
  // OSError whose errno is EINTR.
  Py_ssize_t raw_readinto(char* dst, Py_ssize_t len) {
    Py_ssize_t n;
    do {
      n = member_read(dst, len);
    } while (n < 0 && !detached_ && trap_eintr());
    if (n > 0 && abs_pos_ != -1) abs_pos_ += n;
    return n;
  }

  Py_ssize_t fill_buffer() {
    Py_ssize_t start = read_end_ != -1 ? read_end_ : 0;
    Py_ssize_t n = raw_readinto(buffer_.get() + start, kBufferSize - start);
    if (n <= 0) return n;
    read_end_ = start + n;
    raw_pos_ = start + n;
    return n;
  }

  // _bufferedreader_read_generic: the request is larger than what the
  // buffer holds. Appends to `out`; on error the caller drops what was
  // appended (the host's read returns nothing then either).
  Py_ssize_t read_generic(Py_ssize_t n, std::string& out) {
    Py_ssize_t current = readahead();
    const size_t base = out.size();
    out.append(buffer_.get() + pos_, current);
    Py_ssize_t remaining = n - current;
    Py_ssize_t written = current;
    pos_ += current;
    read_end_ = -1;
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
    pos_ = 0;
    raw_pos_ = 0;
    read_end_ = 0;
    while (remaining > 0 && read_end_ < kBufferSize) {
      Py_ssize_t r = fill_buffer();
      if (r < 0) return -1;
      if (r == 0) return written;
      Py_ssize_t take = remaining > r ? r : remaining;
      out.append(buffer_.get() + pos_, take);
      written += take;
      pos_ += take;
      remaining -= take;
    }
    return written;
  }

  // ---- member reader (gzip._GzipReader / DecompressReader) ---------------

  // DecompressReader.seek(target, 0); returns the new position.
  Py_ssize_t raw_seek(Py_ssize_t offset) {
    if (offset < member_pos_) {
      if (rewind() < 0) return -1;
    } else {
      offset -= member_pos_;
    }
    char scratch[kBufferSize];
    while (offset > 0) {
      Py_ssize_t got = member_read(scratch, offset < kBufferSize ? offset : kBufferSize);
      if (got < 0) return -1;
      if (got == 0) break;
      offset -= got;
    }
    return member_pos_;
  }

  int rewind() {
    // _PaddedFile.seek(0)
    pread_ = -1;
    pad_.clear();
    poff_ = 0;
    pobj_.reset();
    Ref zero(PyLong_FromLong(0));
    if (!zero) return -1;
    PyObject* args[] = {file_.get(), zero.get()};
    Ref r(PyObject_VectorcallMethod(st_.s_seek.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return -1;
    member_pos_ = 0;
    new_decompressor();
    new_member_ = true;
    return 0;
  }

  void new_decompressor() {
    if (own_)
      inf_->reset();
    else
      inflateReset(&zs_);
    zeof_ = false;
  }

  // _GzipReader.read(size): at most `size` bytes of one inflate call into
  // `dst`; 0 at the end of the input.
  Py_ssize_t member_read(char* dst, Py_ssize_t size) {
    if (size == 0) return 0;
    Py_ssize_t produced = 0;
    for (;;) {
      if (zeof_) {
        if (read_eof() < 0) return -1;
        new_member_ = true;
        new_decompressor();
      }
      if (new_member_) {
        crc_ = 0;
        stream_size_ = 0;
        int h = read_gzip_header();
        if (h < 0) return -1;
        if (h == 0) return 0;
        new_member_ = false;
        last_mtime_ = header_mtime_;
        have_mtime_ = true;
      }
      Val buf;
      if (pad_read(kBufferSize, buf) < 0) return -1;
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
      if (rc == 0 && left > 0) rc = prepend(Val::span(in + in_len - left, left));
      if (buf.other) PyBuffer_Release(&view);
      if (rc < 0) return -1;
      if (produced != 0) break;
      int empty = compare(buf, "", 0, Py_EQ);
      if (empty < 0) return -1;
      if (empty) {
        if (!detached_) raise_ended_early(st_);
        return -1;
      }
    }
    crc_ = crc32_extend(crc_, dst, static_cast<size_t>(produced));
    stream_size_ += static_cast<unsigned long long>(produced);
    member_pos_ += produced;
    return produced;
  }

  // zlib.Decompress.decompress(data, max_length): one output area of
  // max_length bytes (the host fills the same bytes block by block); the
  // output of a failing call is discarded by the caller. Sets *left to the
  // input not consumed (unconsumed_tail or unused_data). Inflate runs
  // without the GIL, as in the host; the input is the reader's own storage,
  // a bytes object or a buffer held exported, so nothing can change it.
  int decompress(const char* in, Py_ssize_t in_len, char* out, Py_ssize_t max_length, Py_ssize_t* produced,
                 Py_ssize_t* left) {
    if (own_) return own_decompress(in, in_len, out, max_length, produced, left);
    if (!zs_ready_) {
      if (!detached_) PyErr_NoMemory();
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
      zeof_ = true;
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
      if (!detached_) raise_zlib_error(st_, zs_, err);
      return -1;
    }
    *produced = reinterpret_cast<char*>(zs_.next_out) - out;
    return 0;
  }

  // The same call with the reader's own inflater, which gives what zlib
  // gives on every call.
  int own_decompress(const char* in, Py_ssize_t in_len, char* out, Py_ssize_t max_length, Py_ssize_t* produced,
                     Py_ssize_t* left) {
    size_t consumed = 0, made = 0;
    const Inflater::Result r =
        inf_ok_ ? inf_->inflate(reinterpret_cast<const uint8_t*>(in), static_cast<size_t>(in_len),
                                reinterpret_cast<uint8_t*>(out), static_cast<size_t>(max_length), &consumed, &made)
                : Inflater::Result::kNoMemory;
    if (r == Inflater::Result::kNoMemory) {
      if (!detached_) PyErr_NoMemory();
      return -1;
    }
    *left = in_len - static_cast<Py_ssize_t>(consumed);
    if (r == Inflater::Result::kStreamEnd) {
      zeof_ = true;
    } else if (r == Inflater::Result::kError) {
      if (!detached_)
        PyErr_Format(st_.zlib_error.get(), "Error %d %s: %.200s", Z_DATA_ERROR, "while decompressing data",
                     inf_->message());
      return -1;
    }
    *produced = static_cast<Py_ssize_t>(made);
    return 0;
  }

  // _read_exact(fp, n): into `data` (a span that stays valid until the next
  // read of the padded input, or an object).
  int read_exact(Py_ssize_t n, Val& data, std::string& acc) {
    if (pad_read(n, data) < 0) return -1;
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
      if (pad_read(n - have, b) < 0) return -1;
      int t = truth(b);
      if (t < 0) return -1;
      if (!t) {
        if (!detached_) raise_ended_early(st_);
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
  int unpack(const char* fmt, Py_ssize_t size, const Val& data, unsigned long long* fields, int count) {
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
    if (detached_) return -1;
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
  int skip_string() {
    for (;;) {
      Val s;
      if (pad_read(1, s) < 0) return -1;
      int t = truth(s);
      if (t < 0) return -1;
      if (!t) return 0;
      int z = compare(s, "\0", 1, Py_EQ);
      if (z < 0) return -1;
      if (z) return 0;
    }
  }

  // gzip._read_gzip_header: 1 for a member, 0 at the end of the input.
  int read_gzip_header() {
    Val magic;
    if (pad_read(2, magic) < 0) return -1;
    int empty = compare(magic, "", 0, Py_EQ);
    if (empty < 0) return -1;
    if (empty) return 0;
    int other = compare(magic, "\037\213", 2, Py_NE);
    if (other < 0) return -1;
    if (other) {
      if (detached_) return -1;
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
      if (detached_) return -1;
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
  int read_eof() {
    std::string acc;
    Val data;
    unsigned long long f[2];
    if (read_exact(8, data, acc) < 0 || unpack("<II", 8, data, f, 2) < 0) return -1;
    if (f[0] != crc_) {
      if (detached_) return -1;
      char msg[80];
      std::snprintf(msg, sizeof msg, "CRC check failed 0x%llx != 0x%lx", f[0], static_cast<unsigned long>(crc_));
      raise_with(st_, "BadGzipFile", msg);
      return -1;
    }
    if (f[1] != (stream_size_ & 0xffffffffULL)) {
      if (detached_) return -1;
      raise_with(st_, "BadGzipFile", "Incorrect length of data produced");
      return -1;
    }
    Val c;
    for (;;) {
      if (pad_read(1, c) < 0) return -1;
      int z = compare(c, "\0", 1, Py_EQ);
      if (z < 0) return -1;
      if (!z) break;
    }
    int t = truth(c);
    if (t < 0) return -1;
    if (t) return prepend(c);
    return 0;
  }

  // ---- padded input (gzip._PaddedFile) -------------------------------------

  // file_obj.read(size)
  int file_read(Py_ssize_t size, Val& out) {
    if (input_) {  // the object's bytes, as its read would give them
      Py_ssize_t k = input_->len - input_->pos;
      if (k > size) k = size;
      if (k < 0) k = 0;
      if (k < size && !input_->at_end) {  // more than was looked at
        input_->overrun = true;
        return -1;
      }
      if (input_->log) input_->log->push_back(AheadRead{input_->pos, size, k});
      out = Val::span(input_->data + input_->pos, k);
      input_->pos += k;
      return 0;
    }
    if (made_) {  // reads already made on the object, for this step
      if (made_->next < made_->values.size()) {
        out = Val::of(made_->values[made_->next++]);
        return 0;
      }
      if (made_->exc_type) {
        PyErr_Restore(made_->exc_type, made_->exc_value, made_->exc_tb);
        made_->exc_type = made_->exc_value = made_->exc_tb = nullptr;
        return -1;
      }
    }
    Ref n(PyLong_FromSsize_t(size));
    if (!n) return -1;
    PyObject* args[] = {file_.get(), n.get()};
    Ref r(PyObject_VectorcallMethod(st_.s_read.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return -1;
    out = Val::of(std::move(r));
    return 0;
  }

  // _buffer[start:stop] (stop < 0: to the end) for a buffer that is not bytes.
  Ref slice_object(Py_ssize_t start, Py_ssize_t stop) {
    Ref a(PyLong_FromSsize_t(start));
    if (!a) return Ref();
    Ref b;
    if (stop >= 0) {
      b = Ref(PyLong_FromSsize_t(stop));
      if (!b) return Ref();
    }
    Ref sl(PySlice_New(a.get(), b.get(), nullptr));
    if (!sl) return Ref();
    return Ref(PyObject_GetItem(pobj_.get(), sl.get()));
  }

  // _PaddedFile.read(size). A span in `out` stays valid until the next
  // read or prepend.
  int pad_read(Py_ssize_t size, Val& out) {
    if (pread_ < 0) return file_read(size, out);
    if (pread_ + size <= plength_) {
      Py_ssize_t start = pread_;
      pread_ += size;
      if (!pobj_) {
        out = Val::span(pad_.data() + poff_ + start, size);
        return 0;
      }
      Ref s(slice_object(start, pread_));
      if (!s) return -1;
      out = Val::of(std::move(s));
      return 0;
    }
    Py_ssize_t start = pread_;
    pread_ = -1;
    // self._buffer[read:] + self.file.read(size - self._length + read)
    if (!pobj_) {
      Val tail;
      if (file_read(size - plength_ + start, tail) < 0) return -1;
      if (!tail.other) {
        // The buffer's rest and the tail, joined where the buffer is
        // stored (the space before them is given back now and then).
        size_t from = poff_ + static_cast<size_t>(start);
        if (from >= kPadCompactAt) {
          pad_.erase(0, from);
          from = 0;
        }
        poff_ = 0;
        plength_ = 0;
        pad_.append(tail.p, tail.n);
        out = Val::span(pad_.data() + from, static_cast<Py_ssize_t>(pad_.size() - from));
        return 0;
      }
      Ref head(PyBytes_FromStringAndSize(pad_.data() + poff_ + start, plength_ - start));
      if (!head) return -1;
      Ref sum(PyNumber_Add(head.get(), tail.obj.get()));
      if (!sum) return -1;
      out = Val::of(std::move(sum));
      return 0;
    }
    Ref head(slice_object(start, -1));
    if (!head) return -1;
    Val tail;
    if (file_read(size - plength_ + start, tail) < 0) return -1;
    Ref rhs(tail.object());
    if (!rhs) return -1;
    Ref sum(PyNumber_Add(head.get(), rhs.get()));
    if (!sum) return -1;
    out = Val::of(std::move(sum));
    return 0;
  }

  // _PaddedFile.prepend(data)
  int prepend(const Val& data) {
    if (pread_ < 0) {
      if (data.other) {
        pobj_ = data.obj;
        pad_.clear();
        poff_ = 0;
        Py_ssize_t len = PyObject_Length(pobj_.get());
        if (len < 0) return -1;
        plength_ = len;
      } else {
        const auto at = reinterpret_cast<uintptr_t>(data.p), from = reinterpret_cast<uintptr_t>(pad_.data());
        if (at >= from && at + static_cast<size_t>(data.n) == from + pad_.size()) {
          // The end of what the last read returned from the buffer's
          // storage: it stays where it is.
          poff_ = static_cast<size_t>(data.p - pad_.data());
        } else {
          pad_.assign(data.p, data.n);
          poff_ = 0;
        }
        pobj_.reset();
        plength_ = data.n;
      }
      pread_ = 0;
      return 0;
    }
    Py_ssize_t len = length(data);
    if (len < 0) return -1;
    pread_ -= len;
    if (pread_ < 0) pread_ = 0;  // cannot happen with what the reader prepends
    return 0;
  }

  const ModuleState& st_;
  Ref file_;

  // reading ahead: the object's bytes in place of its reads, and whether
  // Python may be touched (not while the GIL is released)
  std::unique_ptr<ReadAhead> ahead_;
  // held by the thread in read()
  CallLock calls_;
  MemoryInput* input_ = nullptr;
  MadeReads* made_ = nullptr;
  bool detached_ = false;
  struct Saved {
    z_stream zs;                   // zlib's state, or
    std::unique_ptr<Inflater> inf;  // the inflater's
    std::string pad;
    size_t poff;
    Ref pobj;
    Py_ssize_t plength, pread;
    bool zeof, new_member;
    uLong crc;
    unsigned long long stream_size;
    Py_ssize_t member_pos;
    std::string buffer;
    Py_ssize_t pos, raw_pos, read_end, abs_pos;
  };
  std::unique_ptr<Saved> saved_;

  // padded input: _buffer is pad_[poff_:poff_ + plength_] (bytes), which
  // ends where pad_ does, or pobj_ (another object); pread_ < 0 stands for
  // _read = None.
  static constexpr size_t kPadCompactAt = 1 << 16;
  std::string pad_;
  size_t poff_ = 0;
  Ref pobj_;
  Py_ssize_t plength_ = 0;
  Py_ssize_t pread_ = 0;

  // member reader: the reader's own inflater, or zlib's (as the module found
  // fit when it loaded, unless the environment asks for zlib since)
  const bool own_ = st_.own_inflater && !zlib_chosen();
  std::unique_ptr<Inflater> inf_;
  bool inf_ok_ = true;
  z_stream zs_;
  bool zs_ready_ = false;
  bool zeof_ = false;
  bool new_member_ = true;
  uLong crc_ = 0;
  unsigned long long stream_size_ = 0;
  Py_ssize_t member_pos_ = 0;

  // GzipFile's name, and the MTIME of the last member header read
  Ref name_;
  unsigned long header_mtime_ = 0, last_mtime_ = 0;
  bool have_mtime_ = false;

  // buffered reader
  std::unique_ptr<char[]> buffer_;
  Py_ssize_t pos_ = 0;
  Py_ssize_t raw_pos_ = 0;
  Py_ssize_t read_end_ = -1;
  Py_ssize_t abs_pos_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> open_gzip_source(const ModuleState& st, PyObject* file_obj) {
  // GzipFile.__init__ looks at the object's name:
  //   filename = getattr(fileobj, 'name', '')
  //   if not isinstance(filename, (str, bytes)): filename = ''
  PyObject* name = nullptr;
  if (cpython::lookup_attr(file_obj, st.s_name.get(), &name) < 0) return nullptr;
  Ref name_ref(name);
  if (name_ref) {
    Ref types(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type), reinterpret_cast<PyObject*>(&PyBytes_Type)));
    if (!types) return nullptr;
    const int is_name = PyObject_IsInstance(name_ref.get(), types.get());
    if (is_name < 0) return nullptr;
    if (!is_name) name_ref.reset();
  }
  auto src = std::make_unique<GzipSource>(st, file_obj);
  if (src->init() < 0) return nullptr;
  src->set_name(std::move(name_ref));
  ReadAhead::Kind kind;
  int ahead = read_ahead_kind(st, file_obj, &kind);
  if (ahead < 0) return nullptr;
  if (ahead) src->read_ahead(kind);
  return src;
}

int gzip_reader_ready(PyObject* module) {
  ModuleState& st = module_state(module);
  Ref zlib(PyImport_ImportModule("zlib"));
  if (!zlib) return -1;
  st.zlib_error = Ref(PyObject_GetAttrString(zlib.get(), "error"));
  if (!st.zlib_error) return -1;
  // Anything unexpected in the check leaves the reader with zlib.
  const int agrees = zlib_chosen() ? 0 : inflater_agrees_with_host();
  if (agrees < 0) PyErr_Clear();
  st.own_inflater = agrees == 1;
  return read_ahead_ready(st);
}

}  // namespace velm
