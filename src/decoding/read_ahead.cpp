// Reading ahead of the gzip reader's consumer over bytes looked at without reading.
#include "decoding/read_ahead.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#define VELM_LOOK_AT_FILES 1
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/cpython_internals.h"
#include "common/errors.h"
#include "decoding/block_reader.h"
#include "decoding/utf8.h"

namespace velm {
namespace {

// Text read ahead at once: enough work to be worth giving up the GIL, whose
// re-acquisition may wait a switch interval (5 ms) behind a busy thread.
constexpr size_t kAheadBytes = 1 << 20;
// Bytes of a file looked at for it: at most room for the input of
// kAheadBytes of text even where it hardly compresses; after the first
// time, twice what the last time took.
constexpr Py_ssize_t kLookBytes = 2 << 20, kMinLookBytes = 1 << 18;
// Memory that the read-aheads of the process hold at most at once. A parse
// suspended in the middle of its blocks keeps them; many suspended parses
// (a merge of many files) go on in step rather than each keep megabytes.
constexpr size_t kBudgetBytes = 32 << 20;
std::atomic<size_t> g_held_bytes{0};
// Input left below which reading ahead is not tried.
constexpr Py_ssize_t kMinInput = 1 << 17;

// An integer result of method(obj), or -1 without an exception.
Py_ssize_t call_for_size(PyObject* method, PyObject* obj) {
  Ref r(PyObject_CallOneArg(method, obj));
  Py_ssize_t v = r ? PyLong_AsSsize_t(r.get()) : -1;
  if (v < 0) PyErr_Clear();
  return v;
}

}  // namespace

int read_ahead_ready(ModuleState& st) {
  // The methods of the exact types, called as the types define them (not as
  // an instance attribute might replace them): looking does not read.
  Ref io(PyImport_ImportModule("io"));
  if (!io) return -1;
  st.bytes_io_type = Ref(PyObject_GetAttrString(io.get(), "BytesIO"));
  st.buffered_reader_type = Ref(PyObject_GetAttrString(io.get(), "BufferedReader"));
  st.file_io_type = Ref(PyObject_GetAttrString(io.get(), "FileIO"));
  if (!st.bytes_io_type || !st.buffered_reader_type || !st.file_io_type) return -1;
  st.bytes_io_getvalue = Ref(PyObject_GetAttrString(st.bytes_io_type.get(), "getvalue"));
  st.bytes_io_tell = Ref(PyObject_GetAttrString(st.bytes_io_type.get(), "tell"));
  st.buffered_tell = Ref(PyObject_GetAttrString(st.buffered_reader_type.get(), "tell"));
  st.buffered_fileno = Ref(PyObject_GetAttrString(st.buffered_reader_type.get(), "fileno"));
  return st.bytes_io_getvalue && st.bytes_io_tell && st.buffered_tell && st.buffered_fileno ? 0 : -1;
}

int read_ahead_kind(const ModuleState& st, PyObject* file_obj, ReadAhead::Kind* kind) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(file_obj));
  if (type == st.bytes_io_type.get()) {
    *kind = ReadAhead::kBytesIO;
    return 1;
  }
#ifndef VELM_LOOK_AT_FILES
  return 0;  // files are looked at with pread
#endif
  if (type != st.buffered_reader_type.get()) return 0;
  PyObject* raw = nullptr;
  if (cpython::lookup_attr(file_obj, st.s_raw.get(), &raw) < 0) {
    PyErr_Clear();
    return 0;
  }
  Ref raw_ref(raw);
  if (!raw || reinterpret_cast<PyObject*>(Py_TYPE(raw)) != st.file_io_type.get()) return 0;
  *kind = ReadAhead::kFile;
  return 1;
}

ReadAhead::~ReadAhead() { drop_blocks(); }

bool ReadAhead::reserve(size_t bytes) {
  size_t held = g_held_bytes.load(std::memory_order_relaxed);
  do {
    if (held + bytes > kBudgetBytes) return false;
  } while (!g_held_bytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  held_ = bytes;
  return true;
}

int ReadAhead::traverse(visitproc visit, void* arg) const {
  Py_VISIT(file_.get());
  Py_VISIT(value_.get());
  return 0;
}

Py_ssize_t ReadAhead::read(size_t n, std::string& out) {
  last_chars_ = -1;
  if (served_ == blocks_.size() && !blocks_.empty()) drop_blocks();  // all handed out: the reader is where they end
  if (blocks_.empty() && enabled_ && n == kBlockSize && run_ahead() < 0) return -1;
  if (served_ < blocks_.size()) return hand_out(n, out);
  return src_.step_read(n, out);
}

// The next block, when the request is the predicted one and the caller's
// object gives what was looked at; otherwise the request in step.
Py_ssize_t ReadAhead::hand_out(size_t n, std::string& out) {
  if (n != kBlockSize) return fall_back(n, out, nullptr);
  const Block& b = blocks_[served_];
  MadeReads made;
  for (size_t i = b.reads_begin; i < b.reads_end; ++i) {
    const AheadRead& r = reads_[i];
    Ref size(PyLong_FromSsize_t(r.size));
    if (!size) return -1;
    PyObject* args[] = {file_.get(), size.get()};
    Ref v(PyObject_VectorcallMethod(st_.s_read.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!v) {
      PyErr_Fetch(&made.exc_type, &made.exc_value, &made.exc_tb);
      return fall_back(n, out, &made);
    }
    bool same = PyBytes_CheckExact(v.get()) && PyBytes_GET_SIZE(v.get()) == r.got &&
                std::memcmp(PyBytes_AS_STRING(v.get()), data_start_ + r.pos, static_cast<size_t>(r.got)) == 0;
    made.values.push_back(std::move(v));
    if (!same) return fall_back(n, out, &made);
  }
  out.append(text_, b.offset, b.len);
  last_chars_ = b.chars;
  ++served_;
  return static_cast<Py_ssize_t>(b.len);
}

// Runs the reader's steps ahead over the looked-at bytes without the GIL.
VELM_CATCHES_THREAD_EXIT int ReadAhead::run_ahead() {
  const size_t need = kAheadBytes + 2 * kBlockSize + (kind_ == kFile ? kLookBytes : 0);
  if (!reserve(need)) return 0;  // in step this time
  const ModuleState& m = st_;
  Py_ssize_t pos = -1;
  int fd = -1;
  if (kind_ == kBytesIO) {
    // A value held only here is a copy (the caller holds an export of the
    // buffer): not worth making for each megabyte.
    Ref v(PyObject_CallOneArg(m.bytes_io_getvalue.get(), file_.get()));
    if (v && PyBytes_CheckExact(v.get()) && Py_REFCNT(v.get()) > 1)
      pos = call_for_size(m.bytes_io_tell.get(), file_.get());
    PyErr_Clear();
    if (pos < 0 || PyBytes_GET_SIZE(v.get()) - pos < kMinInput) {
      enabled_ = false;
      drop_blocks();
      return 0;
    }
    value_ = std::move(v);
    data_start_ = PyBytes_AS_STRING(value_.get()) + pos;
    data_len_ = PyBytes_GET_SIZE(value_.get()) - pos;
    data_at_end_ = true;
  } else {
#ifdef VELM_LOOK_AT_FILES
    pos = call_for_size(m.buffered_tell.get(), file_.get());
    Py_ssize_t f = pos < 0 ? -1 : call_for_size(m.buffered_fileno.get(), file_.get());
    struct stat st;
    if (f < 0 || f > INT_MAX || fstat(static_cast<int>(f), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size - pos < kMinInput) {
      enabled_ = false;
      drop_blocks();
      return 0;
    }
    fd = static_cast<int>(f);
#endif
  }
  if (int saved = src_.save_state()) {
    drop_blocks();
    if (saved > 0) {
      enabled_ = false;
      return 0;
    }
    PyErr_NoMemory();
    return -1;
  }
  MemoryInput input;
  input.log = &reads_;
  bool failed = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    text_.reserve(kAheadBytes + kBlockSize);
  look_again:
#ifdef VELM_LOOK_AT_FILES
    if (fd >= 0) {  // look at the file's bytes from the reader's position on
      const Py_ssize_t look = look_bytes_;
      bytes_.resize(static_cast<size_t>(look));
      Py_ssize_t got = 0;
      while (got < look) {
        ssize_t r = pread(fd, &bytes_[got], static_cast<size_t>(look - got), static_cast<off_t>(pos + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failed = true;
        if (r <= 0) break;
        got += r;
      }
      bytes_.resize(static_cast<size_t>(got));
      data_start_ = bytes_.data();
      data_len_ = got;
      data_at_end_ = got < look;
    }
#endif
    input.data = data_start_;
    input.len = data_len_;
    input.at_end = data_at_end_;
    src_.attach_input(&input, true);
    while (!failed && text_.size() < kAheadBytes) {
      Block b{text_.size(), 0, reads_.size(), 0, -1};
      Py_ssize_t got = src_.step_read(kBlockSize, text_);
      if (got < 0 && input.overrun && look_bytes_ < kLookBytes) {
        // Too little looked at: all again, looking at as much as allowed.
        src_.restore_state();
        text_.clear();
        blocks_.clear();
        reads_.clear();
        input = MemoryInput();
        input.log = &reads_;
        look_bytes_ = kLookBytes;
        goto look_again;
      }
      if (got < 0) {
        failed = true;  // damaged input: its error is raised in step, at its own read
        break;
      }
      b.len = static_cast<size_t>(got);
      b.reads_end = reads_.size();
      size_t chars = 0;
      if (utf8::validate(text_.data() + b.offset, b.len, &chars) == utf8::Check::kValid)
        b.chars = static_cast<Py_ssize_t>(chars);
      blocks_.push_back(b);
      if (got == 0) break;
    }
  } catch (const ThreadExit&) {
    pass_thread_exit();
  } catch (...) {
    failed = true;
  }
  Py_END_ALLOW_THREADS
  src_.attach_input(nullptr, false);
  if (!failed) {
    Py_ssize_t took = input.pos * 2;
    look_bytes_ = took < kMinLookBytes ? kMinLookBytes : took > kLookBytes ? kLookBytes : took;
  }
  if (failed) {
    src_.restore_state();
    drop_blocks();
    enabled_ = false;
  }
  return 0;
}

// The consumer left the prediction: back to the state it has seen (the one
// before reading ahead, then the blocks already handed out, read again from
// the same bytes), and the request in step from there, given first the
// results of the reads already made for it.
Py_ssize_t ReadAhead::fall_back(size_t n, std::string& out, MadeReads* made) {
  const int rc = replay_served();
  drop_blocks();
  enabled_ = false;
  if (rc < 0) return -1;
  src_.attach_made_reads(made);
  Py_ssize_t r = src_.step_read(n, out);
  src_.attach_made_reads(nullptr);
  return r;
}

int ReadAhead::stop() {
  enabled_ = false;
  if (served_ == blocks_.size()) {  // the reader is where the blocks handed out end
    drop_blocks();
    return 0;
  }
  const int rc = replay_served();
  drop_blocks();
  return rc;
}

// The reader back at the state before reading ahead, then through the blocks
// handed out, read again from the same bytes: where its consumer is. 0, or
// -1 (the reader's state is then unknown).
int ReadAhead::replay_served() {
  src_.restore_state();
  MemoryInput input;
  input.data = data_start_;
  input.len = data_len_;
  input.at_end = data_at_end_;
  src_.attach_input(&input, false);
  std::string scratch;
  int rc = 0;
  for (size_t i = 0; i < served_ && rc == 0; ++i) {
    scratch.clear();
    if (src_.step_read(kBlockSize, scratch) < 0) rc = -1;
  }
  src_.attach_input(nullptr, false);
  return rc;
}

// Drops the blocks and gives their memory back.
void ReadAhead::drop_blocks() {
  std::string().swap(text_);
  std::vector<Block>().swap(blocks_);
  std::vector<AheadRead>().swap(reads_);
  served_ = 0;
  value_.reset();
  std::string().swap(bytes_);
  data_start_ = nullptr;
  data_len_ = 0;
  g_held_bytes.fetch_sub(held_, std::memory_order_relaxed);
  held_ = 0;
}

}  // namespace velm
