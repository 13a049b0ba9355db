// Binding of call arguments to a parameter list, the way the interpreter
// binds them for a Python function of the same signature, with its
// messages: the native methods of Coder (common/native_function.cpp) and of
// velm_engine's Document (engine/document.cpp) take their arguments here.
//
// Header only, and plain C API code: it is part of both extension modules,
// and nothing in it can throw.
#pragma once
#include "common/ref.h"

namespace velm {

struct Signature {
  const char* qualname;       // as the messages show it: "Coder.encode"
  const char* const* names;   // the parameters, in order (ASCII)
  Py_ssize_t count;           // how many
  Py_ssize_t required;        // the leading ones without a default
};

namespace arguments_detail {

// Whether the keyword `key` names `name`: an exact str by its text; any
// other (a str subclass given through **) by its own __eq__, as the
// interpreter compares them. Returns 1, 0 or -1 with an exception set.
inline int names(PyObject* key, const char* name) {
  if (PyUnicode_CheckExact(key)) return PyUnicode_CompareWithASCIIString(key, name) == 0;
  Ref text(PyUnicode_FromString(name));
  return text ? PyObject_RichCompareBool(key, text.get(), Py_EQ) : -1;
}

inline void too_many_positional(const Signature& sig, Py_ssize_t given) {
  const char* were = given == 1 ? "was" : "were";
  if (sig.required == sig.count)
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", sig.qualname, sig.count,
                 sig.count == 1 ? "" : "s", given, were);
  else
    PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd %s given", sig.qualname,
                 sig.required, sig.count, given, were);
}

// "missing 2 required positional arguments: 'a' and 'b'"; `bound(i)` tells
// whether parameter i has its argument.
template <class Bound>
void missing_positional(const Signature& sig, Bound bound) {
  Py_ssize_t n = 0;
  for (Py_ssize_t i = 0; i < sig.required; ++i) n += !bound(i);
  Ref list(PyUnicode_FromString(""));
  for (Py_ssize_t i = 0, k = 0; i < sig.required && list; ++i) {
    if (bound(i)) continue;
    const char* sep = k == 0 ? "" : (k + 1 == n ? (n > 2 ? ", and " : " and ") : ", ");
    list = Ref(PyUnicode_FromFormat("%U%s'%s'", list.get(), sep, sig.names[i]));
    ++k;
  }
  if (list)
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U", sig.qualname, n,
                 n == 1 ? "" : "s", list.get());
}

}  // namespace arguments_detail

// Binds `nargs` positional arguments and the keyword arguments named by
// `kwnames` (their values follow the positional ones in `args`) to the
// parameters from `first` on: out[i] receives the argument of parameter
// `first + i`, or null where it is left to its default. The parameters
// before `first` are bound already (the self of a method): they count in
// the messages and cannot be given again by keyword. The checks come in the
// interpreter's order: keywords, then the number of positional arguments,
// then the missing ones. Returns 0, or -1 with its TypeError set.
inline int bind_arguments(const Signature& sig, Py_ssize_t first, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** out) {
  using namespace arguments_detail;
  const Py_ssize_t free_params = sig.count - first;
  for (Py_ssize_t i = 0; i < free_params; ++i) out[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t at = 0;
    for (; at < sig.count; ++at) {
      const int found = names(key, sig.names[at]);
      if (found < 0) return -1;
      if (found) break;
    }
    if (at == sig.count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.qualname, key);
      return -1;
    }
    if (at < first || out[at - first]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", sig.qualname, key);
      return -1;
    }
    out[at - first] = args[nargs + k];
  }
  if (first + nargs > sig.count) {
    too_many_positional(sig, first + nargs);
    return -1;
  }
  auto bound = [&](Py_ssize_t i) { return i < first || out[i - first] != nullptr; };
  for (Py_ssize_t i = first; i < sig.required; ++i) {
    if (!bound(i)) {
      missing_positional(sig, bound);
      return -1;
    }
  }
  return 0;
}

}  // namespace velm
