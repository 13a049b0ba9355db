// Coder.__init__, defined by construction.cpp; the reading and writing
// methods are declared by decoding/decoding.h and encoding/encoding.h.
#pragma once
#include "common/module_state.h"

namespace velm {

PyObject* coder_init(ModuleState& st, PyObject* const* args);  // self, doc_class, data_encode, data_format

}  // namespace velm
