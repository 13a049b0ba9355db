// Coder.encode and Coder.append_content.
#include "coder/methods.h"

namespace velm {

int encoding_ready() { return 0; }

PyObject* coder_encode(PyObject* const*) {
  PyErr_SetString(PyExc_NotImplementedError, "encode");
  return nullptr;
}

PyObject* coder_append_content(PyObject* const*) {
  PyErr_SetString(PyExc_NotImplementedError, "append_content");
  return nullptr;
}

}  // namespace velm
