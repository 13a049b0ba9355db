// The native gzip reader: the byte source of parse_content's native path.
#pragma once
#include <memory>

#include "common/module_state.h"
#include "decoding/byte_source.h"

namespace velm {

// A native reader that behaves exactly as the host's
// gzip.GzipFile(fileobj=file_obj, mode="rb") does under seek(1) followed by
// read(n) calls: the same bytes, and the same exceptions (type and message)
// from the same call. The exceptions are those named by the gzip module of
// `st`. Returns null with an exception set on failure.
std::unique_ptr<ByteSource> open_gzip_source(const ModuleState& st, PyObject* file_obj);

// Finds the host objects that the reader raises (into the state of `module`).
int gzip_reader_ready(PyObject* module);

}  // namespace velm
