// Dicts of keys that come again and again in the same order (the keyword
// arguments of a document, the members of a record), made by copying a dict
// of those keys (a template, None as values) and putting the values in.
//
// A copy of a dict has its table laid out exactly as the original, so the
// dict made is the one that inserting the keys into an empty dict (or one
// presized for them) gives, and it is tracked by the cycle collector as
// PyDict_SetItem would leave it.
#pragma once
#include "common/cpython_internals.h"

namespace velm {

class DictTemplates {
 public:
  // `presized`: the dicts are made as _PyDict_NewPresized(n) and inserting
  // the keys gives them; else as PyDict_New() and inserting them.
  explicit DictTemplates(bool presized) : presized_(presized) {}

  // A new dict of names[i] -> value_of(i) (a new reference, taken for the
  // dict) for the tuple of str `names`: 1 with it in *out, 0 when no
  // template serves (value_of not called; the caller makes the dict as
  // usual), -1 with an exception set.
  template <class ValueOf>
  int make(PyObject* names, ValueOf value_of, PyObject** out) {
    const size_t n = static_cast<size_t>(PyTuple_GET_SIZE(names));
    PyObject* tmpl = find(names, n);
    if (!tmpl) {
      // A template is made when the same tuple of names comes twice in a
      // row (compared by address only: which template serves is decided by
      // the keys themselves).
      const bool again = names == last_names_;
      last_names_ = names;
      if (!again || n == 0) return 0;
      if (add(names, n) < 0) return -1;
      tmpl = find(names, n);
      if (!tmpl) return 0;
    }
    Ref copy(PyDict_Copy(tmpl));
    if (!copy) return -1;
    cpython::StrEntry* e = cpython::str_entries(copy.get(), n);
    if (!e) return 0;
    for (size_t i = 0; i < n; ++i)
      if (e[i].key != PyTuple_GET_ITEM(names, i) || e[i].value != Py_None) return 0;
    bool track = false;
    for (size_t i = 0; i < n; ++i) {
      PyObject* v = value_of(i);
      // PyDict_SetItem tracks the dict for a value that may be tracked.
      track = track || (PyObject_IS_GC(v) && (!PyTuple_CheckExact(v) || PyObject_GC_IsTracked(v)));
      e[i].value = v;
      Py_DECREF(Py_None);
    }
    if (track && !PyObject_GC_IsTracked(copy.get())) PyObject_GC_Track(copy.get());
    *out = copy.release();
    return 1;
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
      cpython::StrEntry* e = cpython::str_entries(t, n);
      if (!e) continue;
      size_t i = 0;
      while (i < n && e[i].key == PyTuple_GET_ITEM(names, i)) ++i;
      if (i == n) {
        last_hit_ = (last_hit_ + k) % kTemplates;
        return t;
      }
    }
    return nullptr;
  }

  // Makes the template of `names`, as the dicts it stands for are made;
  // none when two names are equal.
  int add(PyObject* names, size_t n) {
    // Keys of exact str only: hashing and comparing them runs no code of
    // the caller's, which the template must not call more than once.
    for (size_t i = 0; i < n; ++i)
      if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) return 0;
    Ref t(presized_ ? cpython::new_presized_dict(static_cast<Py_ssize_t>(n)) : PyDict_New());
    if (!t) return -1;
    for (size_t i = 0; i < n; ++i)
      if (PyDict_SetItem(t.get(), PyTuple_GET_ITEM(names, i), Py_None) < 0) return -1;
    if (static_cast<size_t>(PyDict_GET_SIZE(t.get())) != n) return 0;
    templates_[next_] = std::move(t);
    next_ = (next_ + 1) % kTemplates;
    return 0;
  }

  const bool presized_;
  Ref templates_[kTemplates];
  size_t next_ = 0;
  size_t last_hit_ = 0;
  const void* last_names_ = nullptr;  // never dereferenced
};

}  // namespace velm
