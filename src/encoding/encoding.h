// What the coder's setup calls in the writing subsystem: the writing methods
// of Coder and the set-up of the writing types.
#pragma once
#include "common/module_state.h"

namespace velm {

// Each receives the state of its module and one borrowed argument per parameter.
PyObject* coder_encode(ModuleState& st, PyObject* const* args);          // self, doc_list, file_obj
PyObject* coder_append_content(ModuleState& st, PyObject* const* args);  // self, doc, file_obj

// Makes the writing types of the module `module` (into its state).
int encoding_ready(PyObject* module);

}  // namespace velm
