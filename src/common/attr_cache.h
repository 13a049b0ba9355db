// getattr(obj, name) for an attribute that a loop looks up again for every
// item, without repeating the look-up while nothing it depends on changed.
//
// The interpreter's own look-up (object.__getattribute__ of an instance,
// type.__getattribute__ of a class) finds the attribute in the namespaces
// of the type's MRO and in the instance dict. Each change of a type's
// namespace (or of one along its MRO) gives the type a new version tag, and
// each change of a dict gives the dict a new version tag; both tags are
// never reused. While the object's type, the type's tag, the instance dict
// and its tag are those of the last look-up, the look-up finds the same
// objects again. What it then does with them (binding a descriptor, the
// precedence of a data descriptor) depends on their types, which may have
// changed meanwhile, so that part is done again at every call.
//
// Why: a reading looks up three attributes per record (self.decoder,
// self.doc_class and its from_display). Measured against PyObject_GetAttr
// at every call, two Release builds side by side (bench/compare_builds.py
// --full --shapes tiny,seeded, 15 rounds alternating, pinned to two cores
// of a loaded 8-core machine), the time without the cache over the time
// with it, medians: tiny three-key records kept as dicts 1.06, as
// Documents 1.06; the seeded ~400-character documents 0.99 and 1.02, within
// the noise. It pays where records are small.
#pragma once
#include "common/cpython_internals.h"

namespace velm {

class AttrCache {
 public:
  // The attribute `name` (an exact str) of `obj`, as PyObject_GetAttr gives
  // it: a new reference, or null with an exception set.
  inline PyObject* get(PyObject* obj, PyObject* name) {
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* r = nullptr;
    if (tp->tp_getattro == PyObject_GenericGetAttr) return instance_hit(obj, tp, &r) ? r : instance_miss(obj, tp, name);
    if (tp->tp_getattro == PyType_Type.tp_getattro && PyType_Check(obj))
      return class_hit(obj, tp, &r) ? r : class_miss(obj, tp, name);
    return PyObject_GetAttr(obj, name);
  }

 private:
  static bool is_data_descriptor(PyObject* d) {
    return Py_TYPE(d)->tp_descr_get != nullptr && Py_TYPE(d)->tp_descr_set != nullptr;
  }

  // What the type's MRO holds under the name, bound to `obj` of `type` as
  // the look-up binds it.
  PyObject* bind(PyObject* obj, PyObject* type) const {
    descrgetfunc get = Py_TYPE(found_)->tp_descr_get;
    return get ? get(found_, obj, type) : Py_NewRef(found_);
  }

  // True, with the result of the look-up in *out (null with an exception
  // set if binding failed), when the last look-up on an instance still
  // holds. The objects held are borrowed: the unchanged namespaces still
  // hold them.
  bool instance_hit(PyObject* obj, PyTypeObject* tp, PyObject** out) {
    if ((kind_ != kInInstance && kind_ != kOnType) || tp != type_ || cpython::type_version(tp) != type_tag_)
      return false;
    PyObject** dictptr = cpython::instance_dict_ptr(obj);
    if (!dictptr || *dictptr != dict_ || cpython::dict_version(dict_) != dict_tag_) return false;
    if (kind_ == kInInstance) {
      if (found_ && is_data_descriptor(found_)) return false;
      *out = Py_NewRef(value_);
      return true;
    }
    *out = bind(obj, reinterpret_cast<PyObject*>(tp));
    return true;
  }

  // The look-up itself, remembering what it found when that can be told
  // again from the version tags.
  [[gnu::noinline]] PyObject* instance_miss(PyObject* obj, PyTypeObject* tp, PyObject* name) {
    kind_ = kNone;
    PyObject* r = PyObject_GetAttr(obj, name);
    if (!r) return nullptr;
    // The look-up just made gave the type a version tag if it had none.
    const unsigned int tag = cpython::type_version(tp);
    PyObject** dictptr = cpython::instance_dict_ptr(obj);
    if (!tag || !dictptr || !*dictptr || !PyDict_CheckExact(*dictptr) || !cpython::str_keyed(*dictptr)) return r;
    PyObject* found = cpython::type_lookup(tp, name);
    if (found && is_data_descriptor(found)) return r;
    PyObject* value = PyDict_GetItemWithError(*dictptr, name);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return r;
    }
    if (value) {
      if (value != r) return r;
      kind_ = kInInstance;
    } else {
      if (!found || (!Py_TYPE(found)->tp_descr_get && found != r)) return r;
      kind_ = kOnType;
    }
    type_ = tp;
    type_tag_ = tag;
    dict_ = *dictptr;
    dict_tag_ = cpython::dict_version(dict_);
    found_ = found;
    value_ = value;
    return r;
  }

  // As instance_hit, for a class.
  bool class_hit(PyObject* obj, PyTypeObject* meta, PyObject** out) {
    auto* cls = reinterpret_cast<PyTypeObject*>(obj);
    if (kind_ != kOnClass || cls != type_ || meta != meta_ || cpython::type_version(cls) != type_tag_ ||
        cpython::type_version(meta) != meta_tag_)
      return false;
    if (value_ && is_data_descriptor(value_)) return false;
    *out = bind(nullptr, obj);
    return true;
  }

  [[gnu::noinline]] PyObject* class_miss(PyObject* obj, PyTypeObject* meta, PyObject* name) {
    kind_ = kNone;
    PyObject* r = PyObject_GetAttr(obj, name);
    if (!r) return nullptr;
    auto* cls = reinterpret_cast<PyTypeObject*>(obj);
    const unsigned int tag = cpython::type_version(cls);
    const unsigned int meta_tag = cpython::type_version(meta);
    PyObject* meta_found = cpython::type_lookup(meta, name);
    if (!tag || !meta_tag || (meta_found && is_data_descriptor(meta_found))) return r;
    PyObject* found = cpython::type_lookup(cls, name);
    if (!found || (!Py_TYPE(found)->tp_descr_get && found != r)) return r;
    kind_ = kOnClass;
    type_ = cls;
    type_tag_ = tag;
    meta_ = meta;
    meta_tag_ = meta_tag;
    found_ = found;
    value_ = meta_found;
    return r;
  }

  enum Kind { kNone, kInInstance, kOnType, kOnClass };
  Kind kind_ = kNone;
  PyTypeObject* type_ = nullptr;  // the instance's type, or the class
  unsigned int type_tag_ = 0;
  PyTypeObject* meta_ = nullptr;  // the class's metaclass
  unsigned int meta_tag_ = 0;
  PyObject* dict_ = nullptr;  // the instance dict
  uint64_t dict_tag_ = 0;
  PyObject* found_ = nullptr;  // what the type's MRO holds under the name
  PyObject* value_ = nullptr;  // what the instance dict holds (the metaclass's MRO, for a class)
};

}  // namespace velm
