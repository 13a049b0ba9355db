// Pieces shared by the extension's heap types.
#pragma once
#include <Python.h>

namespace velm {

// tp_dealloc of a garbage-collected heap type whose instances own nothing
// beyond what their tp_clear `Clear` drops: untracked first, so that the
// collector never sees a half-freed object, and the type's reference,
// held by every instance of a heap type, let go last.
template <int (*Clear)(PyObject*)>
void dealloc_by_clear(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace velm
