// velm_engine._document: the class velm_engine.document.Document in C++.
//
// A document is a dict of named fields plus the `_runtime` scratch attribute.
// The class keeps the behaviour of the plain-Python class it replaces
// (velm_engine._pydocument): the same methods, signatures, messages, repr,
// equality, pickling and subclassing, and it is a registered MutableMapping
// carrying that ABC's mixin methods. What changes is the cost of the calls a
// coder makes for every document: construction, `from_display(**data)` and
// `get_display_data(show_hidden=True)` go through vectorcall straight to the
// code below, without a Python frame.
//
// Nothing here allocates through C++ (no containers, no `new`): every entry
// point is plain C API code, so no C++ exception can reach the interpreter
// and running out of memory is the interpreter's MemoryError.
#include <cstring>
#include <new>

#include "common/arguments.h"
#include "common/heap_type.h"
#include "common/cpython_internals.h"
#include "common/dict_template.h"
#include "common/ref.h"

#include <structmember.h>  // after Python.h

namespace velm {
namespace {

struct DocumentObject {
  PyObject_HEAD
  PyObject* fields;      // dict of the fields; null before __init__ and after `del doc._fields`
  PyObject* runtime;     // the `_runtime` attribute once made or assigned
  bool runtime_pending;  // `_runtime` is a new empty dict not made yet
};

DocumentObject* as_doc(PyObject* self) { return reinterpret_cast<DocumentObject*>(self); }

struct DocumentModuleState {
  PyTypeObject* document_type;
  PyObject* keywords;    // frozenset of the language's keywords (keyword.kwlist)
  PyObject* object_dir;  // object.__dir__
  // Templates of the fields dicts of documents whose keyword arguments come
  // again and again (the records a coder reads).
  DictTemplates* field_templates;
};

}  // namespace

extern PyModuleDef document_module_def;

namespace {

DocumentModuleState* state_of_type(PyTypeObject* type) {
  PyObject* module = PyType_GetModuleByDef(type, &document_module_def);  // borrowed
  return module ? static_cast<DocumentModuleState*>(PyModule_GetState(module)) : nullptr;
}

// ---------------------------------------------------------------------------
// Binding of arguments (common/arguments.h)
// ---------------------------------------------------------------------------

// A method's signature, every parameter named (the bound one first), and
// how many leading parameters are bound: 1 for a method or class method, 0
// for a static method.
struct Params {
  Signature sig;
  Py_ssize_t bound;
};

int bind(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  return bind_arguments(p.sig, p.bound, args, nargs, kwnames, out);
}

bool is_ascii_name(PyObject* str, const char* name) {
  return PyUnicode_CompareWithASCIIString(str, name) == 0;
}

// The check of a method that takes keywords into `**` only: no positional
// argument besides the bound one.
int no_positional(const char* qualname, Py_ssize_t nargs) {
  if (nargs == 0) return 0;
  static const char* const bound_only[] = {"self"};
  arguments_detail::too_many_positional(Signature{qualname, bound_only, 1, 1}, nargs + 1);
  return -1;
}

// The error of calling a str method on something else, as Python code that
// assumes a field name is a str meets it.
void not_a_str(PyObject* obj, const char* method) {
  PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(obj)->tp_name, method);
}

bool starts_with_underscore(PyObject* name) {
  return PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) == '_';
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

// The error of a missing field or attribute, and of reading `_fields` or
// `_runtime` while it is unset.
PyObject* no_attribute_or_field(PyObject* self, PyObject* name) {
  Ref type_name(PyType_GetName(Py_TYPE(self)));
  if (type_name)
    PyErr_Format(PyExc_AttributeError, "%R object has no attribute or field %R", type_name.get(), name);
  return nullptr;
}

void doc_dealloc(PyObject* self);

// Garbage collection. A document of the class itself whose fields hold no
// container (the dict of fields is then untracked: numbers, strings, None
// ...) cannot be part of a reference cycle, so it is left out of the
// collector's lists, as the interpreter leaves out such dicts and tuples:
// reading many small documents then costs no collector time. It is tracked
// again as soon as a cycle becomes possible: a container stored as a field,
// or `_fields` or `_runtime` handed out or replaced. Instances of subclasses
// are always tracked (they may have a __dict__, and their class may be one
// that they keep alive): the class itself is the one whose instances are
// freed by doc_dealloc directly.
void track(PyObject* self) {
  if (!PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
}

void track_with_fields(PyObject* self) {
  PyObject* fields = as_doc(self)->fields;
  if (!PyObject_GC_IsTracked(self) && fields && PyObject_GC_IsTracked(fields)) PyObject_GC_Track(self);
}

// The fields dict, or null with the error of reading an unset
// `self._fields`. The reference is owned, as the Python class's
// `self._fields` is on its stack: a key's __eq__ or __hash__ or a value's
// __repr__ may replace or delete the document's fields, or another thread
// may while such code runs, and the dict must outlive the call using it.
Ref fields_of(PyObject* self) {
  PyObject* fields = as_doc(self)->fields;
  if (fields) return Ref::borrow(fields);
  Ref name(PyUnicode_FromString("_fields"));
  if (name) no_attribute_or_field(self, name.get());
  return Ref();
}

void set_fields(PyObject* self, PyObject* fields) {
  track(self);
  DocumentObject* doc = as_doc(self);
  PyObject* old_fields = doc->fields;
  PyObject* old_runtime = doc->runtime;
  doc->fields = fields;
  doc->runtime = nullptr;
  doc->runtime_pending = true;
  Py_XDECREF(old_fields);
  Py_XDECREF(old_runtime);
}

// `_fields` may be a dict subclass: then every operation goes through it as
// the Python class's code does (its items(), get(), __contains__ ...), so
// that what the subclass overrides takes part.

// obj.name(*args): the name interned, as the interpreter's method cache
// keeps an entry for each name object it meets.
PyObject* call_method(PyObject* obj, const char* name, PyObject* a = nullptr, PyObject* b = nullptr) {
  Ref method_name(PyUnicode_InternFromString(name));
  if (!method_name) return nullptr;
  PyObject* args[] = {obj, a, b};
  const size_t nargs = b ? 3 : a ? 2 : 1;
  return PyObject_VectorcallMethod(method_name.get(), args, nargs, nullptr);
}

// Calls `f(key, value)` for each of `fields.items()`, as `for key, value in
// fields.items()` runs: a change of the dict's size meanwhile ends it with
// the dict iterator's RuntimeError. Returns 0, or -1 with an exception set.
template <class F>
int for_each_item(PyObject* fields, F&& f) {
  Ref view(call_method(fields, "items"));
  if (!view) return -1;
  Ref it(PyObject_GetIter(view.get()));
  if (!it) return -1;
  for (;;) {
    Ref item(PyIter_Next(it.get()));
    if (!item) return PyErr_Occurred() ? -1 : 0;
    Ref key, value;
    if (PyTuple_CheckExact(item.get()) && PyTuple_GET_SIZE(item.get()) == 2) {
      key = Ref::borrow(PyTuple_GET_ITEM(item.get(), 0));
      value = Ref::borrow(PyTuple_GET_ITEM(item.get(), 1));
    } else {
      Ref seq(PySequence_Fast(item.get(), "cannot unpack non-iterable object"));
      if (!seq) return -1;
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
      if (n != 2) {
        if (n < 2)
          PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        else
          PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
      }
      key = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0));
      value = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
    }
    if (f(key.get(), value.get()) < 0) return -1;
  }
}

// A new dict of the fields whose names are hidden (`hidden` true) or shown,
// in field order.
PyObject* select_fields(PyObject* fields, bool hidden) {
  Ref out(PyDict_New());
  if (!out) return nullptr;
  if (!PyDict_CheckExact(fields)) {
    const int r = for_each_item(fields, [&](PyObject* key, PyObject* value) {
      if (!PyUnicode_Check(key)) {
        not_a_str(key, "startswith");
        return -1;
      }
      if (starts_with_underscore(key) != hidden) return 0;
      return PyDict_SetItem(out.get(), key, value);
    });
    return r < 0 ? nullptr : out.release();
  }
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(fields, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      not_a_str(key, "startswith");
      return nullptr;
    }
    if (starts_with_underscore(key) != hidden) continue;
    // Held across the insertion: a str subclass's __hash__ may run code.
    Ref k = Ref::borrow(key), v = Ref::borrow(value);
    if (PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

// The fields of a document made with the keyword arguments `values` named
// by `names`.
PyObject* keywords_dict(PyObject* names, PyObject* const* values) { return cpython::keywords_as_dict(values, names); }

// A new document of `type` (which constructs as Document does) holding the
// keyword arguments `values` named by `kwnames`.
PyObject* new_document(PyTypeObject* type, PyObject* const* values, PyObject* kwnames) {
  Ref fields;
  if (kwnames && PyTuple_GET_SIZE(kwnames)) {
    // The dict that the keyword arguments make (keywords_as_dict), from a
    // template when they have come before.
    DocumentModuleState* st = state_of_type(type);
    if (!st) PyErr_Clear();
    PyObject* made = nullptr;
    const int r = st && st->field_templates
                      ? st->field_templates->make(kwnames, [values](size_t i) { return Py_NewRef(values[i]); }, &made)
                      : 0;
    if (r < 0) return nullptr;
    fields = Ref(r ? made : keywords_dict(kwnames, values));
  } else {
    fields = Ref(PyDict_New());
  }
  if (!fields) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  if (type->tp_dealloc == doc_dealloc && !PyObject_GC_IsTracked(fields.get())) PyObject_GC_UnTrack(self);
  as_doc(self)->fields = fields.release();
  as_doc(self)->runtime_pending = true;
  return self;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

int doc_init(PyObject* self, PyObject* args, PyObject* kwds) {
  if (kwds) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return -1;
      }
    }
  }
  if (no_positional("Document.__init__", PyTuple_GET_SIZE(args)) < 0) return -1;
  PyObject* fields = kwds ? PyDict_Copy(kwds) : PyDict_New();
  if (!fields) return -1;
  set_fields(self, fields);
  return 0;
}

// True when calling `type` comes down to object.__new__ and Document's
// __init__: no metaclass __call__, no __new__ or __init__ of a subclass.
bool constructs_plainly(PyTypeObject* type) {
  return type->tp_init == doc_init && type->tp_new == PyBaseObject_Type.tp_new &&
         Py_TYPE(type)->tp_call == PyType_Type.tp_call && !(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT);
}

// Document(**fields) through vectorcall. The class's __init__ or __new__ may
// have been replaced after creation: then the usual call of a type.
PyObject* doc_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* type = reinterpret_cast<PyTypeObject*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!constructs_plainly(type)) {
    Ref tuple(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs(kwnames && PyTuple_GET_SIZE(kwnames) ? cpython::keywords_as_dict(args + nargs, kwnames) : nullptr);
    if (kwnames && PyTuple_GET_SIZE(kwnames) && !kwargs) return nullptr;
    return PyType_Type.tp_call(callable, tuple.get(), kwargs.get());
  }
  if (no_positional("Document.__init__", nargs) < 0) return nullptr;
  return new_document(type, args, kwnames);
}

PyObject* doc_from_display(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (no_positional("Document.from_display", nargs) < 0) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (PyType_Check(cls) && constructs_plainly(type)) return new_document(type, args, kwnames);
  return PyObject_Vectorcall(cls, args, 0, kwnames);
}

// ---------------------------------------------------------------------------
// The coder's contract and hidden fields
// ---------------------------------------------------------------------------

const char* const kSelfShowHidden[] = {"self", "show_hidden"};
const Params kGetDisplayData{"Document.get_display_data", kSelfShowHidden, 2, 1, 1};

PyObject* doc_get_display_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* show_hidden = nullptr;
  if (nargs == 0 && kwnames && PyTuple_GET_SIZE(kwnames) == 1 &&
      is_ascii_name(PyTuple_GET_ITEM(kwnames, 0), "show_hidden"))
    show_hidden = args[0];  // the coder's call
  else if (bind(kGetDisplayData, args, nargs, kwnames, &show_hidden) < 0)
    return nullptr;
  const int all = show_hidden ? PyObject_IsTrue(show_hidden) : 0;
  if (all < 0) return nullptr;
  Ref fields = fields_of(self);
  if (!fields) return nullptr;
  if (!all) return select_fields(fields.get(), false);
  return PyDict_CheckExact(fields.get()) ? PyDict_Copy(fields.get())
                                         : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), fields.get());
}

const char* const kName[] = {"name"};
const Params kIsHidden{"Document.is_hidden", kName, 1, 1, 0};

PyObject* doc_is_hidden(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* name;
  if (bind(kIsHidden, args, nargs, kwnames, &name) < 0) return nullptr;
  if (!PyUnicode_Check(name)) {
    not_a_str(name, "startswith");
    return nullptr;
  }
  return PyBool_FromLong(starts_with_underscore(name));
}

const char* const kSelf[] = {"self"};

PyObject* doc_hidden_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (bind(Params{"Document.hidden_fields", kSelf, 1, 1, 1}, args, nargs, kwnames, nullptr) < 0) return nullptr;
  Ref fields = fields_of(self);
  return fields ? select_fields(fields.get(), true) : nullptr;
}

// ---------------------------------------------------------------------------
// Mapping of fields
// ---------------------------------------------------------------------------

Py_ssize_t doc_length(PyObject* self) {
  Ref fields = fields_of(self);
  if (!fields) return -1;
  return PyDict_CheckExact(fields.get()) ? PyDict_GET_SIZE(fields.get()) : PyObject_Size(fields.get());
}

PyObject* doc_subscript(PyObject* self, PyObject* name) {
  Ref fields = fields_of(self);
  return fields ? PyObject_GetItem(fields.get(), name) : nullptr;
}

int doc_ass_subscript(PyObject* self, PyObject* name, PyObject* value) {
  if (value && !PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "field names must be strings, not %s", cpython::type_name(Py_TYPE(name)));
    return -1;
  }
  Ref fields = fields_of(self);
  if (!fields) return -1;
  if (!value) return PyObject_DelItem(fields.get(), name);
  if (PyObject_SetItem(fields.get(), name, value) < 0) return -1;
  track_with_fields(self);
  return 0;
}

int doc_contains(PyObject* self, PyObject* name) {
  Ref fields = fields_of(self);
  if (!fields) return -1;
  return PyDict_CheckExact(fields.get()) ? PyDict_Contains(fields.get(), name)
                                         : PySequence_Contains(fields.get(), name);
}

PyObject* doc_iter(PyObject* self) {
  Ref fields = fields_of(self);
  return fields ? PyObject_GetIter(fields.get()) : nullptr;
}

// A document is always true, even with no fields.
int doc_bool(PyObject*) { return 1; }

const char* const kSelfNameDefault[] = {"self", "name", "default"};

PyObject* doc_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[2];
  if (bind(Params{"Document.get", kSelfNameDefault, 3, 2, 1}, args, nargs, kwnames, bound) < 0) return nullptr;
  Ref fields = fields_of(self);
  if (!fields) return nullptr;
  if (!PyDict_CheckExact(fields.get()))
    return call_method(fields.get(), "get", bound[0], bound[1] ? bound[1] : Py_None);
  PyObject* value = PyDict_GetItemWithError(fields.get(), bound[0]);
  if (value) return Py_NewRef(value);
  if (PyErr_Occurred()) return nullptr;
  return Py_NewRef(bound[1] ? bound[1] : Py_None);
}

// ---------------------------------------------------------------------------
// Attributes: fields read as attributes, `_fields` and `_runtime`
// ---------------------------------------------------------------------------

// What __getattr__ gives for `name` once the usual lookup has failed: the
// field of that name, unless the name is special or one of the object's own
// attributes (so that protocols and a half-built object behave).
PyObject* field_as_attribute(PyObject* self, PyObject* name) {
  if (!PyUnicode_Check(name)) {
    not_a_str(name, "startswith");
    return nullptr;
  }
  const bool special = PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
                       PyUnicode_READ_CHAR(name, 1) == '_';
  if (!special && !is_ascii_name(name, "_fields") && !is_ascii_name(name, "_runtime") && as_doc(self)->fields) {
    Ref fields = Ref::borrow(as_doc(self)->fields);
    if (!PyDict_CheckExact(fields.get())) {
      PyObject* value = PyObject_GetItem(fields.get(), name);
      if (value) return value;
      if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      return no_attribute_or_field(self, name);
    }
    PyObject* value = PyDict_GetItemWithError(fields.get(), name);
    if (value) return Py_NewRef(value);
    if (PyErr_Occurred()) return nullptr;
  }
  return no_attribute_or_field(self, name);
}

PyObject* doc_getattro(PyObject* self, PyObject* name) {
  PyObject* found = cpython::generic_getattr_or_null(self, name);
  if (found || PyErr_Occurred()) return found;
  // Reached as __getattribute__ from a subclass whose attribute lookup ends
  // in its own __getattr__: the usual error, which leads there.
  if (Py_TYPE(self)->tp_getattro != doc_getattro) return PyObject_GenericGetAttr(self, name);
  return field_as_attribute(self, name);
}

// Called by the interpreter for each new subclass, as object's is. A subclass
// whose lookup of __getattribute__ and __getattr__ still ends at this class
// would get the interpreter's generic hook (it sees a __getattr__ method
// here), which calls both through Python-level wrappers and raises inside:
// it gets doc_getattro instead, the same lookup without that cost. A
// subclass with either method of its own keeps the hook; assigning either
// later makes the interpreter recompute the slot.
PyObject* doc_init_subclass(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  DocumentModuleState* st = state_of_type(type);
  if (!st) return nullptr;
  Ref super(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), st->document_type, cls,
                                         nullptr));
  Ref next(super ? PyObject_GetAttrString(super.get(), "__init_subclass__") : nullptr);
  Ref done(next ? PyObject_Vectorcall(next.get(), args, static_cast<size_t>(nargs), kwnames) : nullptr);
  if (!done) return nullptr;
  PyObject* own = st->document_type->tp_dict;
  for (const char* name : {"__getattribute__", "__getattr__"}) {
    Ref key(PyUnicode_InternFromString(name));
    if (!key) return nullptr;
    PyObject* mine = PyDict_GetItemWithError(own, key.get());
    if (!mine) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
    if (cpython::type_lookup(type, key.get()) != mine) Py_RETURN_NONE;
  }
  type->tp_getattro = doc_getattro;
  Py_RETURN_NONE;
}

const char* const kSelfName[] = {"self", "name"};

PyObject* doc_getattr_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* name;
  if (bind(Params{"Document.__getattr__", kSelfName, 2, 2, 1}, args, nargs, kwnames, &name) < 0) return nullptr;
  return field_as_attribute(self, name);
}

PyObject* doc_get_fields(PyObject* self, void*) {
  track(self);  // the caller may store anything in it
  PyObject* fields = as_doc(self)->fields;
  if (fields) return Py_NewRef(fields);
  PyErr_SetString(PyExc_AttributeError, "_fields");
  return nullptr;
}

int doc_set_fields(PyObject* self, PyObject* value, void*) {
  track(self);
  DocumentObject* doc = as_doc(self);
  if (!value) {
    if (!doc->fields) {
      PyErr_SetString(PyExc_AttributeError, "_fields");
      return -1;
    }
    Py_CLEAR(doc->fields);
    return 0;
  }
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "_fields must be a dict, not %s", cpython::type_name(Py_TYPE(value)));
    return -1;
  }
  Py_XSETREF(doc->fields, Py_NewRef(value));
  return 0;
}

PyObject* doc_get_runtime(PyObject* self, void*) {
  track(self);
  DocumentObject* doc = as_doc(self);
  if (!doc->runtime && doc->runtime_pending) {
    // Making the dict may run a collection, and a finaliser (or another
    // thread meanwhile) may read or assign `_runtime` first: what it left
    // stands.
    PyObject* fresh = PyDict_New();
    if (!fresh) return nullptr;
    if (!doc->runtime && doc->runtime_pending) {
      doc->runtime = fresh;
      doc->runtime_pending = false;
    } else {
      Py_DECREF(fresh);
    }
  }
  if (doc->runtime) return Py_NewRef(doc->runtime);
  PyErr_SetString(PyExc_AttributeError, "_runtime");
  return nullptr;
}

int doc_set_runtime(PyObject* self, PyObject* value, void*) {
  track(self);
  DocumentObject* doc = as_doc(self);
  if (!value && !doc->runtime && !doc->runtime_pending) {
    PyErr_SetString(PyExc_AttributeError, "_runtime");
    return -1;
  }
  doc->runtime_pending = false;
  Py_XSETREF(doc->runtime, Py_XNewRef(value));
  return 0;
}

// __class__ as object's, except that a document given another class is
// tracked: the new class may be one that it keeps alive in a cycle.
PyObject* doc_get_class(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self))); }

int doc_set_class(PyObject* self, PyObject* value, void*) {
  Ref name(PyUnicode_InternFromString("__class__"));
  if (!name) return -1;
  PyObject* objects = PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, name.get());  // object's descriptor
  if (!objects) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__class__");
    return -1;
  }
  track(self);
  return Py_TYPE(objects)->tp_descr_set(objects, self, value);
}

PyObject* doc_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (bind(Params{"Document.__dir__", kSelf, 1, 1, 1}, args, nargs, kwnames, nullptr) < 0) return nullptr;
  DocumentModuleState* st = state_of_type(Py_TYPE(self));
  if (!st) return nullptr;
  Ref names(PyObject_CallOneArg(st->object_dir, self));
  if (!names) return nullptr;
  Ref set(PySet_New(names.get()));
  if (!set) return nullptr;
  Ref fields = fields_of(self);
  if (!fields) return nullptr;
  Ref keys(PyDict_CheckExact(fields.get()) ? PyDict_Keys(fields.get()) : PySequence_List(fields.get()));
  if (!keys) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (!PyUnicode_Check(key)) {
      not_a_str(key, "isidentifier");
      return nullptr;
    }
    if (PyUnicode_IsIdentifier(key) && PySet_Add(set.get(), key) < 0) return nullptr;
  }
  Ref sorted(PySequence_List(set.get()));
  if (!sorted || PyList_Sort(sorted.get()) < 0) return nullptr;
  return sorted.release();
}

// ---------------------------------------------------------------------------
// Value semantics
// ---------------------------------------------------------------------------

PyObject* doc_richcompare(PyObject* self, PyObject* other, int op);

// The comparison of `self` (a document, or anything when __eq__ is called
// on the class with another first argument) with `other` by == or !=, as
// the Python class's __eq__ makes it, the recursion depth it spends
// included.
PyObject* compare(DocumentModuleState* st, PyObject* self, PyObject* other, int op) {
  // The recursion depth that the Python class spends, so that comparing
  // documents that hold themselves fails where it fails, with its message:
  // for !=, the call of object's __ne__, which calls __eq__; for __eq__ its
  // frame, and for an `other` not exactly of the class the isinstance check
  // through the ABC's __instancecheck__: its call, its frame, and the
  // comparison of weak references (then of the classes they refer to) that
  // finds the class in the ABC's cache.
  const bool ne = op == Py_NE;
  if (ne && Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  if (Py_EnterRecursiveCall("")) {
    if (ne) Py_LeaveRecursiveCall();
    return nullptr;
  }
  struct Leave {
    bool ne;
    ~Leave() {
      Py_LeaveRecursiveCall();
      if (ne) Py_LeaveRecursiveCall();
    }
  } leave{ne};
  if (Py_TYPE(other) != st->document_type) {
    static const char* const kInstanceCheck[] = {" in __instancecheck__", "", " in comparison", " in comparison"};
    int entered = 0;
    while (entered < 4 && !Py_EnterRecursiveCall(kInstanceCheck[entered])) ++entered;
    for (int i = 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (entered < 4) return nullptr;
  }
  if (!PyObject_TypeCheck(other, st->document_type)) Py_RETURN_NOTIMPLEMENTED;
  if (Py_TYPE(self) != Py_TYPE(other)) return PyBool_FromLong(ne);
  Ref mine = fields_of(self);
  Ref theirs = mine ? fields_of(other) : Ref();
  return theirs ? PyObject_RichCompare(mine.get(), theirs.get(), op) : nullptr;
}

// object.__ne__: the negation of the class's own ==, unless that is
// NotImplemented.
PyObject* negated_eq(PyObject* self, PyObject* other) {
  richcmpfunc eq = Py_TYPE(self)->tp_richcompare;
  if (!eq) Py_RETURN_NOTIMPLEMENTED;
  Ref r(eq(self, other, Py_EQ));
  if (!r || r.get() == Py_NotImplemented) return r.release();
  const int truth = PyObject_IsTrue(r.get());
  return truth < 0 ? nullptr : PyBool_FromLong(!truth);
}

PyObject* doc_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE && Py_TYPE(self)->tp_richcompare != doc_richcompare) {
    // A subclass with an __eq__ of its own: != is its negation, as object's
    // __ne__ makes it.
    return negated_eq(self, other);
  }
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  DocumentModuleState* st = state_of_type(Py_TYPE(self));
  if (!st) return nullptr;
  return compare(st, self, other, op);
}

// Documents keep the form in which they are written:
// Name(title='Tea', id=1), or Name(**{...}) when a field name is not one
// that a keyword argument can have.
PyObject* build_repr(PyObject* self, PyObject* fields) {
  DocumentModuleState* st = state_of_type(Py_TYPE(self));
  if (!st) return nullptr;
  Ref name(PyType_GetName(Py_TYPE(self)));
  if (!name) return nullptr;
  bool as_keywords = true;
  {
    Ref it(PyObject_GetIter(fields));
    if (!it) return nullptr;
    while (as_keywords) {
      Ref key(PyIter_Next(it.get()));
      if (!key) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      if (!PyUnicode_Check(key.get())) {
        not_a_str(key.get(), "isidentifier");
        return nullptr;
      }
      if (!PyUnicode_IsIdentifier(key.get())) {
        as_keywords = false;
      } else {
        const int keyword = PySet_Contains(st->keywords, key.get());
        if (keyword < 0) return nullptr;
        as_keywords = !keyword;
      }
    }
  }
  if (!as_keywords) {
    Ref fields_repr(PyObject_Repr(fields));
    return fields_repr ? PyUnicode_FromFormat("%U(**%U)", name.get(), fields_repr.get()) : nullptr;
  }
  // From the live items, as the Python class iterates them: a value's repr
  // that changes the number of fields ends it with the dict's RuntimeError.
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  const int r = for_each_item(fields, [&](PyObject* key, PyObject* value) {
    Ref key_text(PyObject_Format(key, nullptr));
    if (!key_text) return -1;
    Ref value_repr(PyObject_Repr(value));
    if (!value_repr) return -1;
    Ref part(PyUnicode_FromFormat("%U=%U", key_text.get(), value_repr.get()));
    return part ? PyList_Append(parts.get(), part.get()) : -1;
  });
  if (r < 0) return nullptr;
  Ref separator(PyUnicode_FromString(", "));
  if (!separator) return nullptr;
  Ref joined(PyUnicode_Join(separator.get(), parts.get()));
  return joined ? PyUnicode_FromFormat("%U(%U)", name.get(), joined.get()) : nullptr;
}

PyObject* doc_repr(PyObject* self) {
  // A document that holds itself shows as "...", once per thread.
  const int seen = Py_ReprEnter(self);
  if (seen < 0) return nullptr;
  if (seen > 0) return PyUnicode_FromString("...");
  Ref fields = fields_of(self);
  PyObject* text = fields ? build_repr(self, fields.get()) : nullptr;
  Py_ReprLeave(self);
  return text;
}

PyObject* doc_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (bind(Params{"Document.copy", kSelf, 1, 1, 1}, args, nargs, kwnames, nullptr) < 0) return nullptr;
  Ref fields = fields_of(self);
  if (!fields) return nullptr;
  if (!PyDict_CheckExact(fields.get())) {  // type(self)(**fields) merges a subclass into a dict first
    Ref merged(PyDict_New());
    if (!merged || _PyDict_MergeEx(merged.get(), fields.get(), 2) < 0) return nullptr;
    fields = std::move(merged);
  }
  return PyObject_VectorcallDict(reinterpret_cast<PyObject*>(Py_TYPE(self)), nullptr, 0, fields.get());
}

PyObject* doc_getstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (bind(Params{"Document.__getstate__", kSelf, 1, 1, 1}, args, nargs, kwnames, nullptr) < 0) return nullptr;
  Ref fields = fields_of(self);
  if (!fields) return nullptr;
  return PyDict_CheckExact(fields.get()) ? PyDict_Copy(fields.get())
                                         : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), fields.get());
}

const char* const kSelfState[] = {"self", "state"};

PyObject* doc_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* state;
  if (bind(Params{"Document.__setstate__", kSelfState, 2, 2, 1}, args, nargs, kwnames, &state) < 0) return nullptr;
  PyObject* fields = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), state);
  if (!fields) return nullptr;
  set_fields(self, fields);
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

int doc_traverse(PyObject* self, visitproc visit, void* arg) {
  // The collector traverses only what it tracks: an untracked document is
  // traversed for gc.get_referents, which hands out its fields dict (and
  // `_runtime`) to code that may store the document in it. Tracked from
  // then on, as when `_fields` is read.
  track(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_doc(self)->fields);
  Py_VISIT(as_doc(self)->runtime);
  return 0;
}

int doc_clear(PyObject* self) {
  Py_CLEAR(as_doc(self)->fields);
  Py_CLEAR(as_doc(self)->runtime);
  as_doc(self)->runtime_pending = false;
  return 0;
}

void doc_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, doc_dealloc)
  doc_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// ---------------------------------------------------------------------------
// The descriptor of from_display
// ---------------------------------------------------------------------------

// A class method that binds as `classmethod` does, except that looking it
// up on the class that holds it gives one method object made once, where
// the interpreter's class method descriptors make a new one at each look-up:
// a coder looks `from_display` up on its document class for every record.
struct ClassMethodObject {
  PyObject_HEAD
  PyMethodDef* def;
  PyObject* owner;  // the class in whose namespace the descriptor is
  PyObject* bound;  // `def` bound to `owner`
};

ClassMethodObject* as_class_method(PyObject* self) { return reinterpret_cast<ClassMethodObject*>(self); }

PyObject* class_method_get(PyObject* self, PyObject* obj, PyObject* type) {
  ClassMethodObject* cm = as_class_method(self);
  if (!type) {
    if (!obj || obj == Py_None) {
      PyErr_SetString(PyExc_TypeError, "__get__(None, None) is invalid");
      return nullptr;
    }
    type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  }
  if (type == cm->owner) return Py_NewRef(cm->bound);
  return PyCFunction_NewEx(cm->def, type, nullptr);
}

// __doc__, __name__, __qualname__ and __text_signature__ are those of the
// bound method.
PyObject* class_method_attribute(PyObject* self, void* name) {
  return PyObject_GetAttrString(as_class_method(self)->bound, static_cast<const char*>(name));
}

int class_method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_class_method(self)->owner);
  Py_VISIT(as_class_method(self)->bound);
  return 0;
}

int class_method_clear(PyObject* self) {
  Py_CLEAR(as_class_method(self)->owner);
  Py_CLEAR(as_class_method(self)->bound);
  return 0;
}

PyObject* class_method_repr(PyObject* self) {
  return PyUnicode_FromFormat("<class method '%s' of '%s' objects>", as_class_method(self)->def->ml_name,
                              reinterpret_cast<PyTypeObject*>(as_class_method(self)->owner)->tp_name);
}

PyGetSetDef class_method_getset[] = {
    {"__doc__", class_method_attribute, nullptr, nullptr, const_cast<char*>("__doc__")},
    {"__name__", class_method_attribute, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", class_method_attribute, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {"__text_signature__", class_method_attribute, nullptr, nullptr, const_cast<char*>("__text_signature__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot class_method_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(class_method_get)},
    {Py_tp_getset, class_method_getset},
    {Py_tp_traverse, reinterpret_cast<void*>(class_method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(class_method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_by_clear<class_method_clear>)},
    {Py_tp_repr, reinterpret_cast<void*>(class_method_repr)},
    {0, nullptr},
};

PyType_Spec class_method_spec = {
    "velm_engine._document.class_method",
    sizeof(ClassMethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    class_method_slots,
};

// Puts `def` into the namespace of `owner` as such a class method.
int add_class_method(PyObject* module, PyObject* owner, PyMethodDef* def) {
  Ref type(PyType_FromModuleAndSpec(module, &class_method_spec, nullptr));
  if (!type) return -1;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  Ref descr(tp->tp_alloc(tp, 0));
  if (!descr) return -1;
  ClassMethodObject* cm = as_class_method(descr.get());
  cm->def = def;
  cm->owner = Py_NewRef(owner);
  cm->bound = PyCFunction_NewEx(def, owner, nullptr);
  if (!cm->bound) return -1;
  return PyObject_SetAttrString(owner, def->ml_name, descr.get());
}

// __eq__ and __ne__ as the class's attributes. `doc == other` reaches
// doc_richcompare through the type's slot; called by name (doc.__eq__(x),
// Document.__ne__(a, b)), the slot's wrappers would cost the depth of one
// call more than the Python class spends, whose __eq__ is a plain function
// and whose __ne__ is object's. These objects bind as functions do and are
// called through vectorcall, which costs no depth of its own: __eq__ then
// spends its frame, __ne__ the call of object's wrapper, then the class's
// own ==. Put into the class's namespace directly, they leave the slot as
// it is.
struct CompareMethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  int op;  // Py_EQ or Py_NE
};

CompareMethodObject* as_compare_method(PyObject* self) { return reinterpret_cast<CompareMethodObject*>(self); }

PyObject* compare_method_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (as_compare_method(callable)->op == Py_EQ) {
    // def __eq__(self, other)
    static const char* const names[] = {"self", "other"};
    static const Params eq_params{{"Document.__eq__", names, 2, 2}, 0};
    PyObject* bound[2] = {nullptr, nullptr};
    if (nargs == 2 && !kwnames) {
      bound[0] = args[0];
      bound[1] = args[1];
    } else if (bind(eq_params, args, nargs, kwnames, bound) < 0) {
      return nullptr;
    }
    // The method's type is made by the module: its state is the module's.
    auto* st = static_cast<DocumentModuleState*>(PyType_GetModuleState(Py_TYPE(callable)));
    return st ? compare(st, bound[0], bound[1], Py_EQ) : nullptr;
  }
  // object.__ne__, a slot wrapper: self, then exactly one argument
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "descriptor '__ne__' of 'object' object needs an argument");
    return nullptr;
  }
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_SetString(PyExc_TypeError, "wrapper __ne__() takes no keyword arguments");
    return nullptr;
  }
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "expected 1 argument, got %zd", nargs - 1);
    return nullptr;
  }
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* r = negated_eq(args[0], args[1]);
  Py_LeaveRecursiveCall();
  return r;
}

PyObject* compare_method_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* compare_method_name(PyObject* self, void*) {
  return PyUnicode_FromString(as_compare_method(self)->op == Py_EQ ? "__eq__" : "__ne__");
}

PyObject* compare_method_qualname(PyObject* self, void*) {
  return PyUnicode_FromString(as_compare_method(self)->op == Py_EQ ? "Document.__eq__" : "object.__ne__");
}

PyObject* compare_method_doc(PyObject* self, void*) {
  if (as_compare_method(self)->op == Py_EQ) Py_RETURN_NONE;
  return PyUnicode_FromString("Return self!=value.");
}

PyObject* compare_method_text_signature(PyObject* self, void*) {
  return PyUnicode_FromString(as_compare_method(self)->op == Py_EQ ? "(self, other)" : "($self, value, /)");
}

PyObject* compare_method_repr(PyObject* self) {
  return PyUnicode_FromFormat("<comparison method %s>",
                              as_compare_method(self)->op == Py_EQ ? "Document.__eq__" : "object.__ne__");
}

void compare_method_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyGetSetDef compare_method_getset[] = {
    {"__name__", compare_method_name, nullptr, nullptr, nullptr},
    {"__qualname__", compare_method_qualname, nullptr, nullptr, nullptr},
    {"__doc__", compare_method_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", compare_method_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef compare_method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CompareMethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot compare_method_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(compare_method_get)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, compare_method_getset},
    {Py_tp_members, compare_method_members},
    {Py_tp_repr, reinterpret_cast<void*>(compare_method_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(compare_method_dealloc)},
    {0, nullptr},
};

PyType_Spec compare_method_spec = {
    "velm_engine._document.comparison_method",
    sizeof(CompareMethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    compare_method_slots,
};

// Puts __eq__ and __ne__ into the namespace of `owner` (its dict itself:
// setting them as attributes would make the slot call them).
int add_compare_methods(PyObject* module, PyTypeObject* owner) {
  Ref type(PyType_FromModuleAndSpec(module, &compare_method_spec, nullptr));
  if (!type) return -1;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  for (int op : {Py_EQ, Py_NE}) {
    Ref method(tp->tp_alloc(tp, 0));
    if (!method) return -1;
    as_compare_method(method.get())->vectorcall = compare_method_call;
    as_compare_method(method.get())->op = op;
    if (PyDict_SetItemString(owner->tp_dict, op == Py_EQ ? "__eq__" : "__ne__", method.get()) < 0) return -1;
  }
  PyType_Modified(owner);
  return 0;
}

// ---------------------------------------------------------------------------
// The class
// ---------------------------------------------------------------------------

// The class docstring is the text signature alone here: velm_engine.document
// gives the class the docstring of the Python class (velm_engine._pydocument),
// one text with its examples for both.
const char kClassDoc[] = "Document(**fields)\n--\n\n";

#define FASTCALL_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef doc_methods[] = {
    {"get_display_data", FASTCALL_KW(doc_get_display_data), METH_FASTCALL | METH_KEYWORDS,
     "get_display_data($self, show_hidden=False)\n--\n\n"
     "Returns the fields as a new dict, in field order.\n\n"
     "Hidden fields (names beginning with ``_``) are included only when\n"
     "``show_hidden`` is true. The values themselves are not copied."},
    {"is_hidden", FASTCALL_KW(doc_is_hidden), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "is_hidden(name)\n--\n\n"
     "True for the name of a hidden field (one beginning with ``_``)."},
    {"hidden_fields", FASTCALL_KW(doc_hidden_fields), METH_FASTCALL | METH_KEYWORDS,
     "hidden_fields($self)\n--\n\n"
     "The hidden fields, as a new dict in field order."},
    {"get", FASTCALL_KW(doc_get), METH_FASTCALL | METH_KEYWORDS, "get($self, name, default=None)\n--\n\n"
     "D.get(k[,d]) -> D[k] if k in D, else d.  d defaults to None."},
    {"__getattr__", FASTCALL_KW(doc_getattr_method), METH_FASTCALL | METH_KEYWORDS,
     "__getattr__($self, name)\n--\n\n"},
    {"__init_subclass__", FASTCALL_KW(doc_init_subclass), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "__init_subclass__($cls, /, **kwargs)\n--\n\n"
     "This method is called when a class is subclassed.\n\n"
     "The default implementation does nothing. It may be\n"
     "overridden to extend subclasses.\n"},
    {"__dir__", FASTCALL_KW(doc_dir), METH_FASTCALL | METH_KEYWORDS, "__dir__($self)\n--\n\n"},
    {"copy", FASTCALL_KW(doc_copy), METH_FASTCALL | METH_KEYWORDS,
     "copy($self)\n--\n\n"
     "A shallow copy: a new document of the same class with the same fields."},
    {"__copy__", FASTCALL_KW(doc_copy), METH_FASTCALL | METH_KEYWORDS,
     "__copy__($self)\n--\n\n"
     "A shallow copy: a new document of the same class with the same fields."},
    {"__getstate__", FASTCALL_KW(doc_getstate), METH_FASTCALL | METH_KEYWORDS, "__getstate__($self)\n--\n\n"},
    {"__setstate__", FASTCALL_KW(doc_setstate), METH_FASTCALL | METH_KEYWORDS,
     "__setstate__($self, state)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef from_display_def = {
    "from_display", FASTCALL_KW(doc_from_display), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
    "from_display($cls, /, **display)\n--\n\n"
    "Builds a document from display data (the inverse of\n"
    "``get_display_data(show_hidden=True)``). Any names are accepted,\n"
    "``cls`` and ``self`` included."};

PyGetSetDef doc_getset[] = {
    {"_fields", doc_get_fields, doc_set_fields, "The fields: a dict in field order.", nullptr},
    {"__class__", doc_get_class, doc_set_class, nullptr, nullptr},
    {"_runtime", doc_get_runtime, doc_set_runtime,
     "Scratch state of whoever is working with the document; not a field.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot doc_slots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_init, reinterpret_cast<void*>(doc_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(doc_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(doc_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(doc_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(doc_getattro)},
    {Py_tp_richcompare, reinterpret_cast<void*>(doc_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_repr, reinterpret_cast<void*>(doc_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(doc_iter)},
    {Py_tp_methods, doc_methods},
    {Py_tp_getset, doc_getset},
    {Py_mp_length, reinterpret_cast<void*>(doc_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(doc_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(doc_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(doc_contains)},
    {Py_nb_bool, reinterpret_cast<void*>(doc_bool)},
    {0, nullptr},
};

PyType_Spec doc_spec = {
    "velm_engine.document.Document",
    sizeof(DocumentObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MAPPING,
    doc_slots,
};

// The mixin methods of collections.abc.MutableMapping that the class does
// not define itself (with the marker that MutableMapping.pop reads), taken
// as they are, so that keys(), items(), update(), pop() ... behave exactly
// as for any MutableMapping.
const char* const kMixins[] = {"keys",    "items",      "values",      "pop",
                               "popitem", "clear",      "update",      "setdefault",
                               "__reversed__", "__class_getitem__", "_MutableMapping__marker"};

int add_mapping_mixins(PyObject* type) {
  Ref abc(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  Ref mutable_mapping(PyObject_GetAttrString(abc.get(), "MutableMapping"));
  if (!mutable_mapping) return -1;
  if (!PyType_Check(mutable_mapping.get())) {
    PyErr_SetString(PyExc_TypeError, "collections.abc.MutableMapping is not a class");
    return -1;
  }
  PyObject* mro = reinterpret_cast<PyTypeObject*>(mutable_mapping.get())->tp_mro;
  for (const char* name : kMixins) {
    PyObject* value = nullptr;  // the attribute as the class body holds it: no binding
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && !value; ++i) {
      PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
      value = PyDict_GetItemString(dict, name);
    }
    if (!value) {
      PyErr_Format(PyExc_AttributeError, "collections.abc.MutableMapping has no attribute '%s'", name);
      return -1;
    }
    if (PyObject_SetAttrString(type, name, value) < 0) return -1;
  }
  Ref registered(PyObject_CallMethod(mutable_mapping.get(), "register", "O", type));
  return registered ? 0 : -1;
}

// PyType_FromSpec keeps the class docstring without its text signature;
// the signature is what inspect.signature(Document) reads from tp_doc.
int keep_text_signature(PyTypeObject* type) {
  char* doc = static_cast<char*>(PyObject_Malloc(sizeof kClassDoc));
  if (!doc) {
    PyErr_NoMemory();
    return -1;
  }
  std::memcpy(doc, kClassDoc, sizeof kClassDoc);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = doc;
  return 0;
}

int module_exec(PyObject* module) {
  auto* st = static_cast<DocumentModuleState*>(PyModule_GetState(module));
  st->field_templates = new (std::nothrow) DictTemplates(keywords_dict);
  if (!st->field_templates) {
    PyErr_NoMemory();
    return -1;
  }
  PyObject* type = PyType_FromModuleAndSpec(module, &doc_spec, nullptr);
  if (!type) return -1;
  st->document_type = reinterpret_cast<PyTypeObject*>(type);
  st->document_type->tp_vectorcall = doc_vectorcall;
  if (keep_text_signature(st->document_type) < 0) return -1;
  // The interpreter's messages name a class written in Python without its
  // module ("'Document' object is not reversible"): so do they this one.
  st->document_type->tp_name = "Document";
  Ref slots(Py_BuildValue("(ss)", "_fields", "_runtime"));
  if (!slots || PyObject_SetAttrString(type, "__slots__", slots.get()) < 0) return -1;
  if (add_mapping_mixins(type) < 0) return -1;
  if (add_class_method(module, type, &from_display_def) < 0) return -1;
  if (add_compare_methods(module, st->document_type) < 0) return -1;

  Ref keyword(PyImport_ImportModule("keyword"));
  Ref kwlist(keyword ? PyObject_GetAttrString(keyword.get(), "kwlist") : nullptr);
  st->keywords = kwlist ? PyFrozenSet_New(kwlist.get()) : nullptr;
  if (!st->keywords) return -1;
  st->object_dir = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__dir__");
  if (!st->object_dir) return -1;
  return PyModule_AddObjectRef(module, "Document", type);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  auto* st = static_cast<DocumentModuleState*>(PyModule_GetState(module));
  Py_VISIT(st->document_type);
  Py_VISIT(st->keywords);
  Py_VISIT(st->object_dir);
  if (st->field_templates) return st->field_templates->traverse(visit, arg);
  return 0;
}

int module_clear(PyObject* module) {
  auto* st = static_cast<DocumentModuleState*>(PyModule_GetState(module));
  Py_CLEAR(st->document_type);
  Py_CLEAR(st->keywords);
  Py_CLEAR(st->object_dir);
  return 0;
}

void module_free(void* module) {
  module_clear(static_cast<PyObject*>(module));
  auto* st = static_cast<DocumentModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)));
  delete st->field_templates;
  st->field_templates = nullptr;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

}  // namespace

PyModuleDef document_module_def = {
    PyModuleDef_HEAD_INIT,
    "velm_engine._document",
    "The native Document class of velm_engine (see velm_engine.document).",
    sizeof(DocumentModuleState),
    nullptr,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace velm

PyMODINIT_FUNC PyInit__document() { return PyModuleDef_Init(&velm::document_module_def); }
