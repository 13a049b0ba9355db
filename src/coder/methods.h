// The methods of Coder. Each receives one borrowed argument per parameter.
#pragma once
#include "common/ref.h"

namespace velm {

PyObject* coder_init(PyObject* const* args);            // self, doc_class, data_encode, data_format
PyObject* coder_encode(PyObject* const* args);          // self, doc_list, file_obj
PyObject* coder_append_content(PyObject* const* args);  // self, doc, file_obj
PyObject* coder_parse_content(PyObject* const* args);   // self, file_obj
PyObject* coder_io_to_utf8(PyObject* const* args);      // cls, file_obj
PyObject* coder_io_to_record(PyObject* const* args);    // self, file_obj

// Type set-up run while the module loads, before the class is built.
int encoding_ready();
int decoding_ready();

}  // namespace velm
