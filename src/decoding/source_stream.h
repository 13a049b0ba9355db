// A readable file-like view of a native byte source, for a block reader that
// a caller replaces while a native read is running.
#pragma once
#include <memory>

#include "decoding/byte_source.h"

namespace velm {

// Returns a new object whose read(size=-1) reads from `src`.
PyObject* make_source_stream(std::shared_ptr<ByteSource> src);

int source_stream_ready();

}  // namespace velm
