// A native function type with the introspection of a Python function.
//
// Objects of this type carry __name__, __qualname__, __module__, __doc__,
// __defaults__, __kwdefaults__, __annotations__ and a __code__ object that
// names the parameters (and carries the generator flag), so `inspect` treats
// them as functions. They bind to instances through the descriptor protocol
// and are called through vectorcall; arguments are bound to the parameter
// list the way the interpreter binds them for a Python function.
#pragma once
#include "common/ref.h"

namespace velm {

// Receives exactly one borrowed argument per parameter, in parameter order.
using NativeImpl = PyObject* (*)(PyObject* const* args);

struct FunctionSpec {
  const char* name;
  const char* qualname;
  const char* const* params;  // parameter names, null-terminated list
  bool generator;             // sets CO_GENERATOR on __code__
  const char* doc;            // may be null
  NativeImpl impl;
};

// Builds a function object. `defaults` (a tuple for the trailing parameters)
// and `annotations` (a dict) may be null.
PyObject* make_native_function(const FunctionSpec& def, PyObject* module_name,
                               PyObject* defaults, PyObject* annotations);

// True when `fn` is a native function whose implementation is `impl`, or a
// bound method (or class method binding) of one.
bool is_native_impl(PyObject* fn, NativeImpl impl);

int native_function_ready();

}  // namespace velm
