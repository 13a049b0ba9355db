// The stream handed to a block reader that a caller replaces while a native
// read is running: as the host hands it its gzip.GzipFile, a GzipFile, whose
// buffered layer (the interpreter's io.BufferedReader) reads from the native
// gzip reader's member reader, at the same position. Every method of the
// host's GzipFile is there and returns what it would; the tests that guard
// it are the replaced block reader cases of tests/test_record_parser.py.
#pragma once
#include <memory>

#include "common/module_state.h"
#include "decoding/byte_source.h"

namespace velm {

// Returns a new gzip.GzipFile over `file_obj` that reads on from where `src`
// (the native reader of that object) is; `src` is read only through it from
// then on.
PyObject* make_source_stream(const ModuleState& st, PyObject* file_obj, std::shared_ptr<ByteSource> src);

// Makes the stream type of the module `module` (into its state).
int source_stream_type_ready(PyObject* module);

}  // namespace velm
