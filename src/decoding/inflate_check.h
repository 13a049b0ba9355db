// The choice between the gzip reader's own inflater and zlib, made when the
// module loads, and the module's private functions that drive the inflater.
#pragma once
#include <Python.h>

namespace velm {

// Adds the private functions to `module` and sets its state's own_inflater:
// whether the host's zlib is one whose calls the inflater reproduces.
int inflater_ready(PyObject* module);

}  // namespace velm
