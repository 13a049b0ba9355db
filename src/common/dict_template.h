// Dicts of keys that come again and again in the same order (the keyword
// arguments of a document, the members of a record), made by copying a dict
// of those keys (a template, None as values) and putting the values in.
//
// A copy of a dict has its table laid out exactly as the original, and the
// template is made by the very function that makes the dicts without one,
// so the dict made is the one that function gives; it is tracked by the
// cycle collector as PyDict_SetItem would leave it.
//
// Why: measured against builds that make every dict by insertion, side by
// side (bench/compare_builds.py --full --shapes tiny,seeded, 15 rounds
// alternating, pinned to two cores of a loaded 8-core machine), the time
// without over the time with, medians, records kept as dicts / as Documents:
//   no copies at all (neither DictTemplates nor the scanner's copies of
//   objects, json_scanner.cpp): tiny three-key records 1.07 / 1.07, the
//   seeded ~400-character nested documents 1.07 / 1.10;
//   no DictTemplates (the scanner's copies kept): tiny 1.08 / 1.07,
//   seeded 1.00 / 1.00.
// DictTemplates pay for small records of repeated keys, the scanner's
// copies for nested objects of repeated keys.
#pragma once
#include <vector>

#include "common/cpython_internals.h"

namespace velm {

// A copy of `tmpl`, a dict of key_of(0), ..., key_of(n - 1) -> None in that
// order, with take_value(i) (a new reference, taken for the dict) in place
// of each None, and tracked by the cycle collector as PyDict_SetItem would
// leave it. Null with no exception set when the copy is not laid out so
// (take_value not called then); null with an exception set on failure.
template <class KeyOf, class TakeValue>
PyObject* fill_template_copy(PyObject* tmpl, size_t n, KeyOf key_of, TakeValue take_value) {
  Ref copy(PyDict_Copy(tmpl));
  if (!copy) return nullptr;
  cpython::EntryRun e = cpython::entry_run(copy.get(), n);
  if (!e.first) return nullptr;
  for (size_t i = 0; i < n; ++i)
    if (e.key(i) != key_of(i) || e.value(i) != Py_None) return nullptr;
  bool track = false;
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = take_value(i);
    // PyDict_SetItem tracks the dict for a value that may be tracked: one
    // of a collected type (PyObject_IS_GC, inline), unless an untracked tuple.
    PyTypeObject* t = Py_TYPE(v);
    const bool collected = PyType_IS_GC(t) && (!t->tp_is_gc || t->tp_is_gc(v));
    track = track || (collected && (!PyTuple_CheckExact(v) || PyObject_GC_IsTracked(v)));
    e.value(i) = v;
    Py_DECREF(Py_None);
  }
  if (track && !PyObject_GC_IsTracked(copy.get())) PyObject_GC_Track(copy.get());
  return copy.release();
}

class DictTemplates {
 public:
  // How the dicts are made without a template: a new dict of names[i] ->
  // values[i] for the tuple `names`, or null with an exception set.
  using Builder = PyObject* (*)(PyObject* names, PyObject* const* values);

  explicit DictTemplates(Builder build) : build_(build) {}

  // A new dict of names[i] -> value_of(i) (a new reference, taken for the
  // dict) for the tuple of str `names`: 1 with it in *out, 0 when no
  // template serves (value_of not called; the caller makes the dict as
  // usual), -1 with an exception set.
  template <class ValueOf>
  int make(PyObject* names, ValueOf value_of, PyObject** out) {
    const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(names));
    PyObject* tmpl = find(names, n);
    if (!tmpl) {
      // A template is made when the same keys come twice in a row (told by
      // a hash of their addresses: which template serves is decided by the
      // keys themselves).
      uint64_t shape = n;
      for (size_t i = 0; i < n; ++i)
        shape = (shape ^ reinterpret_cast<uintptr_t>(PyTuple_GET_ITEM(names, i))) * 0x9E3779B97F4A7C15ull;
      const bool again = shape == last_shape_;
      last_shape_ = shape;
      if (!again || n == 0 || shape == unserved_shape_) return 0;
      if (add(names, n) < 0) return -1;
      tmpl = find(names, n);
      if (!tmpl) {
        unserved_shape_ = shape;  // not tried again and again
        return 0;
      }
    }
    *out = fill_template_copy(tmpl, n, [names](size_t i) { return PyTuple_GET_ITEM(names, i); }, value_of);
    if (*out) return 1;
    return PyErr_Occurred() ? -1 : 0;
  }

  int traverse(visitproc visit, void* arg) {
    for (auto& t : templates_) Py_VISIT(t.get());
    return 0;
  }

 private:
  static constexpr size_t kTemplates = 4;

  // The template whose keys are the items of `names`, the very objects in
  // the same order, or null.
  PyObject* find(PyObject* names, size_t n) {
    for (size_t k = 0; k < kTemplates; ++k) {
      PyObject* t = templates_[(last_hit_ + k) % kTemplates].get();
      if (!t) continue;
      cpython::EntryRun e = cpython::entry_run(t, n);
      if (!e.first) continue;
      size_t i = 0;
      while (i < n && e.key(i) == PyTuple_GET_ITEM(names, i)) ++i;
      if (i == n) {
        last_hit_ = (last_hit_ + k) % kTemplates;
        return t;
      }
    }
    return nullptr;
  }

  // Makes the template of `names` with the builder; none when two names are
  // equal.
  int add(PyObject* names, size_t n) {
    // Keys of exact str only: hashing and comparing them runs no code of
    // the caller's, which the template must not call more than once.
    for (size_t i = 0; i < n; ++i)
      if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) return 0;
    std::vector<PyObject*> nones(n, Py_None);
    Ref t(build_(names, nones.data()));
    if (!t) return -1;
    if (!PyDict_CheckExact(t.get()) || static_cast<size_t>(PyDict_GET_SIZE(t.get())) != n) return 0;
    templates_[next_] = std::move(t);
    next_ = (next_ + 1) % kTemplates;
    return 0;
  }

  const Builder build_;
  Ref templates_[kTemplates];
  size_t next_ = 0;
  size_t last_hit_ = 0;
  uint64_t last_shape_ = 0;      // the hash of the keys of the last miss
  uint64_t unserved_shape_ = 0;  // and of keys that no template can serve
};

}  // namespace velm
