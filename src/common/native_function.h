// A native function type with the introspection of a Python function.
//
// Objects of this type carry __name__, __qualname__, __module__, __doc__,
// __defaults__, __kwdefaults__, __annotations__, __globals__ and a __code__
// object that names the parameters (and carries the generator flag), so
// `inspect` treats them as functions. They bind to instances through the
// descriptor protocol and are called through vectorcall; arguments are bound
// to the parameter list the way the interpreter binds them for a Python
// function, with its error messages.
//
// This reproduces the host's own function objects call for call; the tests
// that guard it are tests/test_coder_surface.py and tests/test_construction.py.
#pragma once
#include "common/module_state.h"

namespace velm {

// Receives the state of the function's own module (as a Python function
// reads its __globals__) and exactly one borrowed argument per parameter,
// in parameter order.
using NativeImpl = PyObject* (*)(ModuleState& st, PyObject* const* args);

// The function keeps `qualname` and `params` for binding its arguments:
// they must be static.
struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* const* params;  // parameter names, null-terminated list
  bool generator;             // sets CO_GENERATOR on __code__
  const char* doc;            // may be null
  NativeImpl impl;
};

// Builds a function object of the module `module` (whose state and
// namespace it keeps). `defaults` (a tuple for the trailing parameters) and
// `annotations` (a dict) may be null.
PyObject* make_native_function(PyObject* module, const FunctionDef& def, PyObject* module_name,
                               PyObject* defaults, PyObject* annotations);

// True when `fn` is a native function of the module of `st` whose
// implementation is `impl`, or a bound method (or class method binding) of
// one.
bool is_native_impl(const ModuleState& st, PyObject* fn, NativeImpl impl);

// Makes the function type of the module `module` (into its state).
int native_function_type_ready(PyObject* module);

}  // namespace velm
