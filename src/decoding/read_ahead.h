// Reading ahead of the consumer, with the GIL released, for a gzip reader
// whose input is an in-memory io.BytesIO.
//
// The gzip reader otherwise works in step with its consumer: each block the
// record parser asks for may read the caller's object and inflate a few KiB,
// all with the GIL held (releasing it for such small steps would make every
// step wait a switch interval behind any busy thread). When the caller's
// object is exactly an io.BytesIO, its reads have no effect but its position,
// so the reader can run the same steps ahead over the object's bytes: about a
// megabyte of blocks at once, without the GIL, so that other threads run in
// the meantime. The blocks are then handed out one by one, and at each one
// the object is left at the position the host's reading would leave it at.
// Anything that breaks the prediction (a request of another size, the object
// written to, moved or closed by the caller, damage in the input) puts the
// reader back to where the consumer really is and it goes on in step.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/ref.h"

namespace velm {

// Bytes standing in for the caller's object while reading ahead: each read
// of `size` takes min(size, len - pos) bytes at pos, as io.BytesIO.read does.
struct MemoryInput {
  const char* data = nullptr;
  Py_ssize_t len = 0;
  Py_ssize_t pos = 0;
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
  // Keeps the reader's whole state for restore_state (0, or -1 when out of
  // memory, without an exception); restore_state puts it back.
  virtual int save_state() = 0;
  virtual void restore_state() = 0;
};

class ReadAhead {
 public:
  ReadAhead(SteppedSource& src, PyObject* bytes_io) : src_(src), io_(Ref::borrow(bytes_io)) {}

  // The reader's read(n): a block read ahead, or a step in step.
  Py_ssize_t read(size_t n, std::string& out);
  int traverse(visitproc visit, void* arg) const;

 private:
  struct Block {
    size_t offset, len;
    Py_ssize_t pos_before, pos_after;  // the object's position around the block's reads
  };

  int run_ahead();
  int hand_out(size_t n, std::string& out);
  int in_place(const Block& b);
  int fall_back();
  void drop_blocks();

  SteppedSource& src_;
  Ref io_;
  bool enabled_ = true;
  Ref value_;  // the object's bytes read ahead from
  Py_ssize_t start_pos_ = 0;
  std::string data_;
  std::vector<Block> blocks_;
  size_t served_ = 0;
};

// Whether `file_obj` is exactly an io.BytesIO (reads that only move its
// position). -1 with an exception on failure to import io.
int is_plain_bytes_io(PyObject* file_obj);

}  // namespace velm
