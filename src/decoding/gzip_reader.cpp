// The gzip reader: a native equivalent of
// gzip.GzipFile(fileobj=file_obj, mode="rb") for the way the record parser
// drives it (seek(1), then read(n) calls).
//
// It is built from the same three layers as the host's reader, each one
// following the host's code step by step, so that the caller's object sees
// the same read calls with the same sizes in the same order, and each call
// returns the same bytes or raises the same exception:
//   - the padded input (gzip._PaddedFile, gzip_padded_input.h): the caller's
//     object read through file_obj.read(size), with a buffer of bytes put
//     back in front of it;
//   - the member reader (gzip._GzipReader, gzip_member.h): member headers,
//     inflate of at most the requested size per call, trailers with CRC and
//     length checks, zero padding between members;
//   - the buffered reader (io.BufferedReader with an 8192-byte buffer,
//     gzip_buffered.h) on top, which decides the sizes asked of the member
//     reader.
// What changes as they read is one plain value (gzip_state.h), besides the
// inflater's own state: reading ahead keeps a copy of both and puts them
// back.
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

#include <new>
#include <string>

#include "common/call_lock.h"
#include "common/cpython_internals.h"
#include "common/errors.h"
#include "decoding/gzip_buffered.h"
#include "decoding/gzip_member.h"
#include "decoding/gzip_padded_input.h"
#include "decoding/gzip_state.h"
#include "decoding/inflate_check.h"
#include "decoding/read_ahead.h"

namespace velm {
namespace {

using gzip_read::BufferedInput;
using gzip_read::GzipMember;
using gzip_read::GzipState;
using gzip_read::InflaterCopy;
using gzip_read::PaddedInput;

class GzipSource : public ByteSource, public SteppedSource {
 public:
  GzipSource(const ModuleState& st, PyObject* file_obj)
      : st_(st),
        file_(Ref::borrow(file_obj)),
        padded_(st, file_obj, state_.padded),
        member_(st, padded_, state_.member),
        buffered_(member_, state_.buffered) {}

  ~GzipSource() override {
    if (saved_ && saved_->inflater) member_.drop_copy(*saved_->inflater);
    calls_.dispose();
  }

  // Reads ahead of the consumer over the bytes of its object.
  void read_ahead(ReadAhead::Kind kind) { ahead_ = std::make_unique<ReadAhead>(st_, *this, file_.get(), kind); }

  int init() {
    if (calls_.init() < 0) return -1;
    return member_.init();
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(file_.get());
    Py_VISIT(state_.padded.pobj.get());
    if (saved_) Py_VISIT(saved_->state.padded.pobj.get());
    if (ahead_) return ahead_->traverse(visit, arg);
    return 0;
  }

  int seek_first() override { return buffered_.seek_first(); }

  // One read at a time, as the host's buffered reader has it: the stream
  // that a replaced block reader gets shares this source, and a read may
  // let other threads run (reading ahead without the GIL, or the file
  // object's own read), so a read from another thread waits, with the GIL
  // released, and one made from inside a read of the same thread fails.
  Py_ssize_t read(size_t n, std::string& out) override {
    if (calls_.enter("reentrant call inside a gzip read stream") < 0) return -1;
    CallLock::Held held{calls_};
    return ahead_ ? ahead_->read(n, out) : buffered_.read(n, out);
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
    buffered_.give_up(unread);
    return 1;
  }
  Py_ssize_t raw_read(char* dst, Py_ssize_t n) override { return member_.read(dst, n); }
  Py_ssize_t raw_tell() const override { return member_.tell(); }
  Py_ssize_t raw_seek_to(Py_ssize_t offset) override { return member_.seek(offset); }
  PyObject* gzip_name() const override { return name_ ? Py_NewRef(name_.get()) : PyUnicode_FromString(""); }
  PyObject* last_mtime() const override {
    if (!member_.have_mtime()) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(member_.last_mtime());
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
    padded_.input = input;
    padded_.detached = detached;
  }

  void attach_made_reads(MadeReads* made) override { padded_.made = made; }

  int save_state() override {
    if (state_.padded.pobj) return 1;  // its restoring would touch Python objects, perhaps without the GIL
    if (!saved_) {
      saved_.reset(new (std::nothrow) Saved);
      if (!saved_) return -1;
    }
    if (!member_.save_inflater(saved_->inflater)) {
      saved_.reset();
      return -1;
    }
    saved_->state = state_;
    return 0;
  }

  void restore_state() override {
    member_.restore_inflater(*saved_->inflater);
    state_ = saved_->state;
  }

  Py_ssize_t step_read(size_t n, std::string& out) override { return buffered_.read(n, out); }

 private:
  const ModuleState& st_;
  Ref file_;

  // reading ahead: the object's bytes in place of its reads, and whether
  // Python may be touched (not while the GIL is released)
  std::unique_ptr<ReadAhead> ahead_;
  // held by the thread in read()
  CallLock calls_;

  // the three layers, over their state
  GzipState state_;
  PaddedInput padded_;
  GzipMember member_;
  BufferedInput buffered_;

  // the state kept by save_state
  struct Saved {
    GzipState state;
    std::unique_ptr<InflaterCopy> inflater;
  };
  std::unique_ptr<Saved> saved_;

  // GzipFile's name
  Ref name_;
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
