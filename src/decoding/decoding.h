// What the coder's setup calls in the reading subsystem: the reading methods
// of Coder and the set-up of the reading types and host objects.
#pragma once
#include <memory>

#include "common/module_state.h"
#include "decoding/byte_source.h"

namespace velm {

// Each receives the state of its module and one borrowed argument per parameter.
PyObject* coder_parse_content(ModuleState& st, PyObject* const* args);  // self, file_obj
PyObject* coder_io_to_utf8(ModuleState& st, PyObject* const* args);     // cls, file_obj
PyObject* coder_io_to_record(ModuleState& st, PyObject* const* args);   // self, file_obj

// A generator of the documents that `coder` reads from `src`, the text of
// one segment, as parse_content reads a file holding that segment alone.
PyObject* make_segment_parser(ModuleState& st, PyObject* coder, std::unique_ptr<ByteSource> src);

// Makes the reading types of the module `module` and finds the host objects
// that reading compares against (into its state).
int decoding_ready(PyObject* module);

}  // namespace velm
