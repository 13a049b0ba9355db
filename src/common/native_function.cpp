// The native function type: argument binding, descriptor protocol and the
// attributes that introspection reads, for the methods of Coder. It
// reproduces the host's function objects call for call (see
// native_function.h for the tests that guard it).
#include "common/native_function.h"

#include <structmember.h>

#include "common/arguments.h"
#include "common/heap_type.h"
#include "common/errors.h"

namespace velm {
namespace {

// Size of the argument slot array in bind_and_call; make_native_function refuses a definition with
// more parameters, so the array can never overflow.
constexpr Py_ssize_t kMaxParams = 8;

// A Python-function look-alike: each PyObject* field is an owned reference exposed through
// nf_members by its offset, while state, impl and sig are plain native data that traverse and
// clear leave alone.
struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;     // tuple or None
  PyObject* kwdefaults;   // None
  PyObject* annotations;  // dict
  PyObject* code;
  PyObject* dict;
  PyObject* globals;   // the namespace of the module that made the type, as __globals__
  ModuleState* state;  // that module's state; the type keeps the module alive
  NativeImpl impl;
  Signature sig;  // the parameters; __defaults__ holds those after the required ones
};

// Binds positional and keyword arguments into `slots`, then fills each optional parameter left
// unfilled from __defaults__ at index i - required. For example, with count 3, required 1 and
// defaults (a, b), an unfilled slot 2 takes b.
PyObject* bind_and_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunction*>(callable);
  const Signature& sig = f->sig;
  PyObject* slots[kMaxParams];
  if (bind_arguments(sig, 0, args, PyVectorcall_NARGS(nargsf), kwnames, slots) < 0) return nullptr;
  // When defaults is None, make_native_function sets required to count, so this loop does not run.
  for (Py_ssize_t i = sig.required; i < sig.count; ++i)
    if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - sig.required);
  return f->impl(*f->state, slots);
}

// Every call goes through boundary, so a C++ exception from the implementation becomes a Python
// exception and a null result.
PyObject* nf_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return boundary([&] { return bind_and_call(callable, args, nargsf, kwnames); });
}

// Fetched from the class (obj null) or with None it is the function itself; fetched from an
// instance it is a bound method, as for a Python function.
PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* nf_repr(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  // Gives the same shape as a Python function's repr, "<function Qual.name at 0x...>".
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Py_VISIT skips null fields (dict stays null until first used); the type is visited because every
// instance of a heap type holds a reference to it.
int nf_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->code);
  Py_VISIT(f->dict);
  Py_VISIT(f->globals);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// The type's reference is not dropped here; dealloc_by_clear releases it after the memory is
// freed.
int nf_clear(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->code);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->globals);
  return 0;
}

// The parts of a qualified name, as qualname.split(".").
PyObject* split_qualname(PyObject* qualname) {
  Ref dot(PyUnicode_FromString("."));
  if (!dot) return nullptr;
  return PyUnicode_Split(qualname, dot.get(), -1);
}

// Reduces to a lookup by qualified name, as the pickler does for functions.
PyObject* nf_reduce(PyObject* self, PyObject*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Ref importlib(PyImport_ImportModule("importlib"));
  if (!importlib) return nullptr;
  Ref mod(PyObject_CallMethod(importlib.get(), "import_module", "O", f->module));
  if (!mod) return nullptr;
  Ref owner = mod;
  Ref parts(split_qualname(f->qualname));
  if (!parts) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(parts.get());
  // All parts but the last name the chain of owners; the last is the attribute fetched at load
  // time.
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    owner = Ref(PyObject_GetAttr(owner.get(), PyList_GET_ITEM(parts.get(), i)));
    if (!owner) return nullptr;
  }
  // getattr is taken from the current builtins as a borrowed reference, so nothing is released.
  PyObject* getattr_fn = PyDict_GetItemString(PyEval_GetBuiltins(), "getattr");
  if (!getattr_fn) {
    PyErr_SetString(PyExc_NameError, "name 'getattr' is not defined");
    return nullptr;
  }
  return Py_BuildValue("O(OO)", getattr_fn, owner.get(), PyList_GET_ITEM(parts.get(), n - 1));
}

PyMethodDef nf_methods[] = {
    {"__reduce__", nf_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec treats __dictoffset__ and __vectorcalloffset__ specially: they set tp_dictoffset
// and tp_vectorcall_offset rather than becoming attributes. Only __module__ and __doc__ are
// writable.
PyMemberDef nf_members[] = {
    {"__name__", T_OBJECT, offsetof(NativeFunction, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeFunction, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(NativeFunction, defaults), READONLY, nullptr},
    {"__kwdefaults__", T_OBJECT, offsetof(NativeFunction, kwdefaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(NativeFunction, annotations), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(NativeFunction, code), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(NativeFunction, globals), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The class that defines the function, found from __module__ and
// __qualname__ the way inspect finds the class of a Python function, so that
// inspect.getdoc and help() look up an inherited docstring for it too.
PyObject* nf_get_objclass(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Ref parts(split_qualname(f->qualname));
  if (!parts) return nullptr;
  Py_ssize_t n = PyList_GET_SIZE(parts.get());
  // PyImport_GetModule only looks in sys.modules and never imports. A one-part qualname has no
  // owner, and the lookup falls through to AttributeError.
  Ref owner(n > 1 && PyUnicode_Check(f->module) ? PyImport_GetModule(f->module) : nullptr);
  for (Py_ssize_t i = 0; owner && i + 1 < n; ++i)
    owner = Ref(PyObject_GetAttr(owner.get(), PyList_GET_ITEM(parts.get(), i)));
  if (owner && PyType_Check(owner.get())) return owner.release();
  // Only a failed attribute walk or a missing owner becomes AttributeError("__objclass__"); any
  // other error propagates unchanged.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  PyErr_SetString(PyExc_AttributeError, "__objclass__");
  return nullptr;
}

PyGetSetDef nf_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__objclass__", nf_get_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A code object that names the parameters, for signature introspection.
PyObject* make_code(const FunctionDef& def, PyObject* varnames, Py_ssize_t nparams) {
  // Starts from an empty code object and rewrites it with code.replace, setting the argument
  // count, local names, flags and names so that signature introspection sees every parameter as
  // positional-or-keyword.
  Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<native>", def.name, 0)));
  if (!code) return nullptr;
  Ref flags(PyObject_GetAttrString(code.get(), "co_flags"));
  if (!flags) return nullptr;
  long f = PyLong_AsLong(flags.get());
  if (f == -1 && PyErr_Occurred()) return nullptr;
  // These are the flags a plain function's code carries; CO_GENERATOR marks generator definitions,
  // so tools that read co_flags see a generator function.
  f |= CO_OPTIMIZED | CO_NEWLOCALS;
  if (def.generator) f |= CO_GENERATOR;
  Ref kwargs(Py_BuildValue("{s:n,s:n,s:n,s:n,s:O,s:l,s:s,s:s}", "co_argcount", nparams, "co_nlocals", nparams, "co_posonlyargcount",
                           (Py_ssize_t)0, "co_kwonlyargcount", (Py_ssize_t)0, "co_varnames", varnames,
                           "co_flags", f, "co_name", def.name, "co_qualname", def.qualname));
  if (!kwargs) return nullptr;
  Ref replace(PyObject_GetAttrString(code.get(), "replace"));
  if (!replace) return nullptr;
  Ref empty(PyTuple_New(0));
  if (!empty) return nullptr;
  return PyObject_Call(replace.get(), empty.get(), kwargs.get());
}

// No Py_tp_doc: a type's docstring would hide the __doc__ member of its
// objects.
PyType_Slot nf_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(nf_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(nf_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(nf_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(nf_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_by_clear<nf_clear>)},
    {Py_tp_members, nf_members},
    {Py_tp_getset, nf_getset},
    {Py_tp_methods, nf_methods},
    {0, nullptr},
};

// tp_call forwards to the vectorcall field, and METHOD_DESCRIPTOR lets the interpreter call
// obj.method(...) with obj prepended instead of building a bound method first.
PyType_Spec nf_spec = {
    "velm_coder.coder.native_function",
    sizeof(NativeFunction),
    0,
    kNativeTypeFlags | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    nf_slots,
};

}  // namespace

// native_function_type_ready must have run for this module first, since the object is allocated
// from its function_type. For params {"self", "data", "show_hidden"} with defaults (False,),
// nparams is 3 and required is 2.
PyObject* make_native_function(PyObject* module, const FunctionDef& def, PyObject* module_name,
                               PyObject* defaults, PyObject* annotations) {
  ModuleState& st = module_state(module);
  Py_ssize_t nparams = 0;
  while (def.params[nparams]) ++nparams;
  if (nparams > kMaxParams) {
    PyErr_SetString(PyExc_SystemError, "too many parameters for a native function");
    return nullptr;
  }
  Ref varnames(PyTuple_New(nparams));
  if (!varnames) return nullptr;
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    PyObject* s = PyUnicode_InternFromString(def.params[i]);
    if (!s) return nullptr;
    PyTuple_SET_ITEM(varnames.get(), i, s);
  }
  Ref code(make_code(def, varnames.get(), nparams));
  if (!code) return nullptr;
  Ref name(PyUnicode_InternFromString(def.name));
  Ref qualname(PyUnicode_FromString(def.qualname));
  Ref doc(def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None));
  Ref ann(annotations ? Py_NewRef(annotations) : PyDict_New());
  // On failure the error is already set by the failing call, and the Refs release whatever was
  // made.
  if (!name || !qualname || !doc || !ann) return nullptr;

  auto* f = PyObject_GC_New(NativeFunction, reinterpret_cast<PyTypeObject*>(st.function_type.get()));
  if (!f) return nullptr;
  f->vectorcall = nf_vectorcall;
  f->name = name.release();
  f->qualname = qualname.release();
  f->module = Py_NewRef(module_name);
  f->doc = doc.release();
  f->defaults = Py_NewRef(defaults ? defaults : Py_None);
  f->kwdefaults = Py_NewRef(Py_None);
  f->annotations = ann.release();
  f->code = code.release();
  f->dict = nullptr;
  f->globals = st.module_dict.new_ref();
  f->state = &st;
  f->impl = def.impl;
  f->sig = Signature{def.qualname, def.params, nparams, nparams - (defaults && PyTuple_Check(defaults) ? PyTuple_GET_SIZE(defaults) : 0)};
  // The object is tracked only after every field is set, so the collector never traverses a
  // half-built function.
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject*>(f);
}

bool is_native_impl(const ModuleState& st, PyObject* fn, NativeImpl impl) {
  // A bound method is unwrapped first, so obj.method and the plain function give the same answer.
  if (fn && PyMethod_Check(fn)) fn = PyMethod_GET_FUNCTION(fn);
  // True only when `fn` is this module's native function and still runs `impl`, not a Python
  // replacement or another native function.
  return fn && Py_IS_TYPE(fn, reinterpret_cast<PyTypeObject*>(st.function_type.get())) &&
         reinterpret_cast<NativeFunction*>(fn)->impl == impl;
}

int native_function_type_ready(PyObject* module) {
  return make_type(module, &nf_spec, module_state(module).function_type);
}

}  // namespace velm
