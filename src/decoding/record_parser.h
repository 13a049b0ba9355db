// The record parser: records, one at a time, from a bounded text buffer
// over the decompressed content.
#pragma once
#include <memory>

#include "common/native_generator.h"
#include "decoding/byte_source.h"

namespace velm {

// Creates the body of an io_to_record generator. `file_obj` is the stream
// handed to the coder's block reader when that is replaced through Python;
// `src` reads the same stream natively. Either may be null, not both.
std::unique_ptr<GeneratorBody> make_record_parser(PyObject* self, PyObject* file_obj,
                                                  std::unique_ptr<ByteSource> src);

}  // namespace velm
