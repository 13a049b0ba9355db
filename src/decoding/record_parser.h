// The record parser: records, one at a time, from a bounded text buffer
// over the decompressed content.
#pragma once
#include <memory>

#include "common/cpython_internals.h"
#include "common/module_state.h"
#include "common/native_generator.h"
#include "decoding/byte_source.h"
#include "decoding/json_scanner.h"

namespace velm {

// The frame of a generator of the plain reading, counted against the
// recursion limit while a native one runs, so that what it calls (the
// decoder, from_display) runs as deep as under the plain reading. False,
// with RecursionError set, when the limit is reached.
inline bool enter_generator_frame(PyThreadState* ts) {
  if (--cpython::recursion_remaining(ts) >= 0) return true;
  ++cpython::recursion_remaining(ts);
  return Py_EnterRecursiveCall("") == 0;
}
inline void leave_generator_frame(PyThreadState* ts) { ++cpython::recursion_remaining(ts); }

class RecordReader : public GeneratorBody {
 public:
  // The next record: 1 with it in *record or, when `members` is not null,
  // perhaps 1 with *record left empty and the members of the record (an
  // object) in *members; 0 after the last record; -1 with an exception set.
  // `ts` is the calling thread's state.
  virtual int next_record(Ref* record, ObjectMembers* members, PyThreadState* ts) = 0;
  // True when the last record was made by a default decoder (the native
  // scanner or the host's), so that everything in it is new and its own.
  virtual bool record_is_fresh() const = 0;
  // Moves the containers that the native scanner made for the last record
  // behind it in the collector's list (see gc_order.h), or, when the record
  // is not fresh, lets go of them only.
  virtual void retrack_record() = 0;
  // Lets go of them without moving them.
  virtual void forget_record() = 0;
};

// Creates the body of an io_to_record generator. `file_obj` is the stream
// handed to the coder's block reader when that is replaced through Python;
// `src` reads the same stream natively. Either may be null, not both.
// `st` is the state of the module whose io_to_record this is.
std::unique_ptr<RecordReader> make_record_parser(ModuleState& st, PyObject* self, PyObject* file_obj,
                                                 std::unique_ptr<ByteSource> src);

// Finds the host objects that tell a default decoder, from the json.decoder
// module `json_decoder` (into the state of `module`).
int record_parser_ready(PyObject* module, PyObject* json_decoder);

}  // namespace velm
