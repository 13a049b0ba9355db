// A readable file-like view of a native byte source, for a block reader that
// a caller replaces while a native read is running.
//
// Its read(size) returns what the host's gzip.GzipFile would return to the
// same call at the same position; the tests that guard it are the replaced
// block reader cases of tests/test_record_parser.py.
#pragma once
#include <memory>

#include "common/module_state.h"
#include "decoding/byte_source.h"

namespace velm {

// Returns a new object whose read(size=-1) reads from `src`.
PyObject* make_source_stream(const ModuleState& st, std::shared_ptr<ByteSource> src);

// Makes the stream type of the module `module` (into its state).
int source_stream_type_ready(PyObject* module);

}  // namespace velm
