// The record parser: records, one at a time, from a bounded text buffer
// over the decompressed content.
#pragma once
#include <memory>

#include "common/native_generator.h"
#include "decoding/byte_source.h"
#include "decoding/json_scanner.h"

namespace velm {

// The frame of a generator of the plain reading, counted against the
// recursion limit while a native one runs, so that what it calls (the
// decoder, from_display) runs as deep as under the plain reading. False,
// with RecursionError set, when the limit is reached.
inline bool enter_generator_frame(PyThreadState* ts) {
  if (--ts->recursion_remaining >= 0) return true;
  ++ts->recursion_remaining;
  return Py_EnterRecursiveCall("") == 0;
}
inline void leave_generator_frame(PyThreadState* ts) { ++ts->recursion_remaining; }

class RecordReader : public GeneratorBody {
 public:
  // The next record: 1 with it in *record or, when `members` is not null,
  // perhaps 1 with *record left empty and the members of the record (an
  // object) in *members; 0 after the last record; -1 with an exception set.
  virtual int next_record(Ref* record, ObjectMembers* members) = 0;
};

// Creates the body of an io_to_record generator. `file_obj` is the stream
// handed to the coder's block reader when that is replaced through Python;
// `src` reads the same stream natively. Either may be null, not both.
std::unique_ptr<RecordReader> make_record_parser(PyObject* self, PyObject* file_obj,
                                                 std::unique_ptr<ByteSource> src);

}  // namespace velm
