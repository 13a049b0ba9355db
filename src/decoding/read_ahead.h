// Reading ahead of the consumer, with the GIL released, for a gzip reader
// whose input can be looked at without reading it: an io.BytesIO (its
// bytes) or a file opened with open(path, "rb") (the file's bytes, read at
// their offset without moving it).
//
// The gzip reader otherwise works in step with its consumer: each block the
// record parser asks for may read the caller's object and inflate a few KiB,
// all with the GIL held (releasing it for such small steps would make every
// step wait a switch interval behind any busy thread). Here it runs the same
// steps ahead over the looked-at bytes, about a megabyte of text at once,
// without the GIL, so that other threads run in the meantime; it notes every
// read that the steps made. The blocks are then handed out one by one, and
// for each one the reads it made are made on the caller's object, at the
// same moment as in step and with the same sizes; what they return is
// compared with the bytes looked at. Anything that breaks the prediction (a
// request of another size, a read that returns something else or fails,
// damage in the input) puts the reader back to where the consumer really is,
// with the reads already made, and it goes on in step.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/module_state.h"
#include "common/ref.h"

namespace velm {

// One read of the caller's object made while reading ahead: asked `size`,
// given `got` bytes at `pos` of the looked-at bytes.
struct AheadRead {
  Py_ssize_t pos, size, got;
};

// Bytes standing in for the caller's object: each read of `size` takes
// min(size, len - pos) bytes at pos. `at_end`: len is the end of the
// input; otherwise a read that would need more fails. The reads are noted
// in `log` when it is set.
struct MemoryInput {
  const char* data = nullptr;
  Py_ssize_t len = 0;
  Py_ssize_t pos = 0;
  bool at_end = true;
  bool overrun = false;  // a read needed more than len
  std::vector<AheadRead>* log = nullptr;
};

// Results of reads already made on the caller's object, handed to the reader
// before it reads the object again: values, then perhaps an exception.
struct MadeReads {
  std::vector<Ref> values;
  size_t next = 0;
  PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;  // owned
  ~MadeReads() {
    drop_ref(exc_type);
    drop_ref(exc_value);
    drop_ref(exc_tb);
  }
};

// What the read-ahead needs of the gzip reader.
class SteppedSource {
 public:
  virtual ~SteppedSource() = default;
  // The reader's own read(n), in step. With an input attached, the caller's
  // object is not touched; detached, nothing touches Python at all, and a
  // failure returns -1 without an exception.
  virtual Py_ssize_t step_read(size_t n, std::string& out) = 0;
  virtual void attach_input(MemoryInput* input, bool detached) = 0;
  virtual void attach_made_reads(MadeReads* made) = 0;
  // Keeps the reader's whole state for restore_state: 0, 1 when the state
  // holds Python objects (no reading ahead then), or -1 when out of memory
  // (without an exception). restore_state puts it back.
  virtual int save_state() = 0;
  virtual void restore_state() = 0;
};

class ReadAhead {
 public:
  enum Kind { kBytesIO, kFile };
  ReadAhead(const ModuleState& st, SteppedSource& src, PyObject* file_obj, Kind kind)
      : st_(st), src_(src), file_(Ref::borrow(file_obj)), kind_(kind) {}
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The reader's read(n): a block read ahead, or a step in step.
  Py_ssize_t read(size_t n, std::string& out);
  // Reads in step from now on, the reader back at the state that its
  // consumer has seen. 0, or -1 (the reader's state is then unknown).
  int stop();
  // Whether the last read handed out a block checked as whole UTF-8 text.
  bool last_read_is_text(size_t* chars) const {
    if (last_chars_ < 0) return false;
    *chars = static_cast<size_t>(last_chars_);
    return true;
  }
  int traverse(visitproc visit, void* arg) const;

 private:
  struct Block {
    size_t offset, len;
    size_t reads_begin, reads_end;  // its reads in reads_
    Py_ssize_t chars;               // its characters if it is whole UTF-8 text, or -1
  };

  int run_ahead();
  Py_ssize_t hand_out(size_t n, std::string& out);
  Py_ssize_t fall_back(size_t n, std::string& out, MadeReads* made);
  int replay_served();
  void drop_blocks();
  bool reserve(size_t bytes);

  const ModuleState& st_;
  SteppedSource& src_;
  Ref file_;
  Kind kind_;
  bool enabled_ = true;
  Ref value_;          // io.BytesIO: its bytes
  std::string bytes_;  // a file: the bytes looked at
  const char* data_start_ = nullptr;
  Py_ssize_t data_len_ = 0;
  bool data_at_end_ = true;
  Py_ssize_t look_bytes_ = 2 << 20;  // of a file, the next time
  std::string text_;
  std::vector<Block> blocks_;
  std::vector<AheadRead> reads_;
  size_t served_ = 0;
  size_t held_ = 0;  // bytes counted against the budget of all read-aheads
  Py_ssize_t last_chars_ = -1;
};

// Which kind of read-ahead suits `file_obj`: 1 and *kind set, 0 none.
int read_ahead_kind(const ModuleState& st, PyObject* file_obj, ReadAhead::Kind* kind);

// Finds the io types and methods (into `st`).
int read_ahead_ready(ModuleState& st);

}  // namespace velm
