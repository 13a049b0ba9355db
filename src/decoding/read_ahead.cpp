#include "decoding/read_ahead.h"

#include "decoding/block_reader.h"

namespace velm {
namespace {

// Output read ahead at once: enough work to be worth giving up the GIL,
// whose re-acquisition may wait a switch interval (5 ms) behind a busy thread.
constexpr size_t kAheadBytes = 1 << 20;
// Compressed input left in the object below which reading ahead is not tried.
constexpr Py_ssize_t kMinInput = 1 << 17;

struct Names {
  Ref bytes_io_type, getvalue, tell, seek;
};

Names* names() {
  static Names* n = nullptr;
  if (n) return n;
  Ref io(PyImport_ImportModule("io"));
  if (!io) return nullptr;
  auto* made = new Names;
  made->bytes_io_type = Ref(PyObject_GetAttrString(io.get(), "BytesIO"));
  made->getvalue = Ref(PyUnicode_InternFromString("getvalue"));
  made->tell = Ref(PyUnicode_InternFromString("tell"));
  made->seek = Ref(PyUnicode_InternFromString("seek"));
  if (!made->bytes_io_type || !made->getvalue || !made->tell || !made->seek) {
    delete made;
    return nullptr;
  }
  n = made;
  return n;
}

// The object's bytes (io.BytesIO.getvalue() shares them while nobody writes),
// or null without an exception when they cannot be had.
Ref object_value(PyObject* io) {
  Ref v(PyObject_CallMethodNoArgs(io, names()->getvalue.get()));
  if (!v || !PyBytes_CheckExact(v.get())) {
    PyErr_Clear();
    return Ref();
  }
  return v;
}

// The object's position, or -1 without an exception.
Py_ssize_t object_position(PyObject* io) {
  Ref t(PyObject_CallMethodNoArgs(io, names()->tell.get()));
  Py_ssize_t pos = t ? PyLong_AsSsize_t(t.get()) : -1;
  if (pos < 0) PyErr_Clear();
  return pos;
}

}  // namespace

int is_plain_bytes_io(PyObject* file_obj) {
  Names* n = names();
  if (!n) return -1;
  return Py_TYPE(file_obj) == reinterpret_cast<PyTypeObject*>(n->bytes_io_type.get());
}

int ReadAhead::traverse(visitproc visit, void* arg) const {
  Py_VISIT(io_.get());
  Py_VISIT(value_.get());
  return 0;
}

Py_ssize_t ReadAhead::read(size_t n, std::string& out) {
  if (served_ == blocks_.size() && !blocks_.empty()) drop_blocks();  // all handed out: the reader is where they end
  if (blocks_.empty() && enabled_ && n == kBlockSize && run_ahead() < 0) return -1;
  if (served_ < blocks_.size()) {
    int r = hand_out(n, out);
    if (r < 0) return -1;
    if (r > 0) return static_cast<Py_ssize_t>(blocks_[served_ - 1].len);
    if (fall_back() < 0) return -1;
  }
  return src_.step_read(n, out);
}

// Hands out the next block if the request and the object are as predicted:
// 1 done, 0 not (the caller falls back), -1 error.
int ReadAhead::hand_out(size_t n, std::string& out) {
  if (n != kBlockSize) return 0;
  const Block& b = blocks_[served_];
  int r = in_place(b);
  if (r <= 0) return r;
  out.append(data_, b.offset, b.len);
  ++served_;
  return 1;
}

// Makes the object's position what the block's reads leave it at, after
// checking that the caller has neither written to it nor moved it since:
// 1 done, 0 the object changed, -1 error.
int ReadAhead::in_place(const Block& b) {
  if (b.pos_after == b.pos_before) return 1;  // the block reads nothing
  Ref v = object_value(io_.get());
  if (v.get() != value_.get()) return 0;
  if (object_position(io_.get()) != b.pos_before) return 0;
  Ref to(PyLong_FromSsize_t(b.pos_after));
  if (!to) return -1;
  Ref r(PyObject_CallMethodOneArg(io_.get(), names()->seek.get(), to.get()));
  return r ? 1 : -1;
}

// Runs the reader's steps ahead over the object's bytes without the GIL.
int ReadAhead::run_ahead() {
  Ref v = object_value(io_.get());
  Ref again = v ? object_value(io_.get()) : Ref();
  Py_ssize_t pos = again ? object_position(io_.get()) : -1;
  // A value that is not shared (the caller holds an export of the buffer)
  // is a new copy each time and could not tell a write apart.
  if (!v || again.get() != v.get() || pos < 0 || PyBytes_GET_SIZE(v.get()) - pos < kMinInput) {
    enabled_ = false;
    return 0;
  }
  if (src_.save_state() < 0) {
    PyErr_NoMemory();
    return -1;
  }
  value_ = std::move(v);
  start_pos_ = pos;
  MemoryInput input{PyBytes_AS_STRING(value_.get()), PyBytes_GET_SIZE(value_.get()), pos};
  src_.attach_input(&input, true);
  bool failed = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    while (data_.size() < kAheadBytes) {
      Block b{data_.size(), 0, input.pos, 0};
      Py_ssize_t got = src_.step_read(kBlockSize, data_);
      if (got < 0) {
        failed = true;  // damaged input: its error is raised in step, at its own read
        break;
      }
      b.len = static_cast<size_t>(got);
      b.pos_after = input.pos;
      blocks_.push_back(b);
      if (got == 0) break;
    }
  } catch (...) {
    failed = true;
  }
  Py_END_ALLOW_THREADS
  src_.attach_input(nullptr, false);
  if (failed) {
    src_.restore_state();
    drop_blocks();
    enabled_ = false;
  }
  return 0;
}

// The consumer left the prediction: back to the state it has seen (the one
// before reading ahead, then the blocks already handed out, read again from
// the same bytes), and on in step from there.
int ReadAhead::fall_back() {
  src_.restore_state();
  MemoryInput input{PyBytes_AS_STRING(value_.get()), PyBytes_GET_SIZE(value_.get()), start_pos_};
  src_.attach_input(&input, false);
  std::string scratch;
  int rc = 0;
  for (size_t i = 0; i < served_ && rc == 0; ++i) {
    scratch.clear();
    if (src_.step_read(kBlockSize, scratch) < 0) rc = -1;
  }
  src_.attach_input(nullptr, false);
  drop_blocks();
  enabled_ = false;
  return rc;
}

void ReadAhead::drop_blocks() {
  blocks_.clear();
  data_.clear();
  served_ = 0;
  value_.reset();
}

}  // namespace velm
