// The CPython internals this extension reads, all in one place.
//
// Everything here depends on the layout or the private helpers of one
// interpreter version (3.11). Supporting another version means reviewing
// this file, and only this file: the rest of the sources use the public C
// API plus these functions.
#pragma once
#include "common/ref.h"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030C0000
#error "common/cpython_internals.h is written for CPython 3.11: review it for this version"
#endif

#include <cstddef>
#include <cstdint>

namespace velm {
namespace cpython {

// The thread's recursion budget: levels left before RecursionError. The
// JSON writer and scanner take levels from it directly, as the host's C
// encoder and scanner do through Py_EnterRecursiveCall.
inline int& recursion_remaining(PyThreadState* tstate) { return tstate->recursion_remaining; }

// The digits of an int (PyLong_SHIFT bits each, least significant first);
// Py_SIZE gives their count, negative for a negative number.
inline const digit* long_digits(PyObject* v) { return reinterpret_cast<PyLongObject*>(v)->ob_digit; }

// The errno attribute of an OSError instance, borrowed (may be null).
inline PyObject* os_error_errno(PyObject* exc) { return reinterpret_cast<PyOSErrorObject*>(exc)->myerrno; }

// The slot of an object's instance dict, or null.
inline PyObject** instance_dict_ptr(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

// A dict's version tag: it changes with every change made to the dict, so
// a namespace whose tag is unchanged still holds what it held.
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// A type's version tag: it changes whenever an attribute of the type or of
// a type along its MRO does (the key of the interpreter's own method
// cache); 0 while the type has none assigned, and then nothing can be
// told from it.
inline unsigned int type_version(PyTypeObject* type) {
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// obj.name looked up as the interpreter looks up a method to call: returns 1
// with the function found on the type (unbound) when it is a method
// descriptor that nothing shadows, else 0 with the attribute itself; *out is
// null with an exception set on failure.
inline int get_method(PyObject* obj, PyObject* name, PyObject** out) { return _PyObject_GetMethod(obj, name, out); }

// An empty dict with room for `n` items.
inline PyObject* new_presized_dict(Py_ssize_t n) { return _PyDict_NewPresized(n); }

// The name of a callable as the interpreter shows it in argument errors.
inline PyObject* function_str(PyObject* fn) { return _PyObject_FunctionStr(fn); }

// getattr(obj, name) that reports a missing attribute as 0 with *out null
// and no exception set.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** out) { return _PyObject_LookupAttr(obj, name, out); }

// The short name of a type ("Document" for velm_engine.document.Document),
// as the interpreter's messages show it.
inline const char* type_name(PyTypeObject* type) { return _PyType_Name(type); }

// The attribute `name` of `type` found along its MRO, borrowed, without
// binding; null (no exception set) when there is none.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// object.__getattribute__(obj, name) that reports a missing attribute as null
// with no exception set, without making the AttributeError.
inline PyObject* generic_getattr_or_null(PyObject* obj, PyObject* name) {
  return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
}

// A new dict of the keyword arguments of a vectorcall: `values` holds one
// value per name of the tuple `kwnames`.
inline PyObject* keywords_as_dict(PyObject* const* values, PyObject* kwnames) {
  return _PyStack_AsDict(values, kwnames);
}

// The layout of a dict's keys table: a header, the hash index of
// 1 << log2_index_bytes bytes, then the entries; in a table whose keys are
// all str, each entry is a key and a value. Whether it holds is checked
// once per process before it is relied on (see the JSON scanner).
struct DictKeysHeader {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[1];
};
constexpr uint8_t kUnicodeKeys = 1;

// The entries of `dict` when it has exactly n entries in place (no values
// array, nothing deleted), whatever its keys, as a run of `stride` pointers
// each, the key at `key` and the value after it; null when it has not.
struct EntryRun {
  PyObject** first = nullptr;
  size_t stride = 0;
  PyObject*& key(size_t i) const { return first[i * stride]; }
  PyObject*& value(size_t i) const { return first[i * stride + 1]; }
};
inline EntryRun entry_run(PyObject* dict, size_t n) {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values || static_cast<size_t>(d->ma_used) != n) return {};
  auto* k = reinterpret_cast<DictKeysHeader*>(d->ma_keys);
  if (static_cast<size_t>(k->nentries) != n) return {};
  auto** entries = reinterpret_cast<PyObject**>(k->indices + (size_t(1) << k->log2_index_bytes));
  // A table of str keys holds (key, value) pairs; any other, (hash, key, value).
  if (k->kind == kUnicodeKeys) return {entries, 2};
  if (k->kind == 0) return {entries + 1, 3};
  return {};
}

// True when every key of `dict` is a str (a table of str keys, or one shared
// by instances): a look-up of a str in it compares no keys through __eq__.
inline bool str_keyed(PyObject* dict) {
  return reinterpret_cast<DictKeysHeader*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)->kind != 0;
}

}  // namespace cpython
}  // namespace velm
