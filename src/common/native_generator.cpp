// The native generator type: the host generator's protocol around a
// GeneratorBody, reproduced call for call (see native_generator.h for the
// tests that guard it).
#include "common/native_generator.h"

#include <structmember.h>

#include "common/errors.h"

namespace velm {
namespace {

struct NativeGenerator {
  PyObject_HEAD
  GeneratorBody* body;  // null once finished; its module's state lives while the type does
  PyObject* name;
  PyObject* qualname;
  PyObject* weakrefs;
  char running;
  char started;
};

void finish(NativeGenerator* g) {
  GeneratorBody* b = g->body;
  g->body = nullptr;
  delete b;
}

// As for a host generator, a StopIteration escaping the body becomes a
// RuntimeError, chained to the original.
void convert_stop_iteration() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  FetchedError stop = FetchedError::fetch();
  PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
  FetchedError runtime = FetchedError::fetch();
  PyException_SetCause(runtime.value(), Py_NewRef(stop.value()));
  PyException_SetContext(runtime.value(), Py_NewRef(stop.value()));
  runtime.restore();
}

PyObject* gen_step(NativeGenerator* g) {
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  if (!g->body) return nullptr;
  g->started = 1;
  g->running = 1;
  PyObject* v = boundary([&] { return g->body->next(); });
  g->running = 0;
  if (!v) {
    finish(g);
    convert_stop_iteration();
  }
  return v;
}

PyObject* gen_iternext(PyObject* self) { return gen_step(reinterpret_cast<NativeGenerator*>(self)); }

PyObject* gen_send(PyObject* self, PyObject* value) {
  auto* g = reinterpret_cast<NativeGenerator*>(self);
  if (!g->running && g->body && !g->started && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return nullptr;
  }
  PyObject* v = gen_step(g);
  if (!v && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return v;
}

PyObject* gen_close(PyObject* self, PyObject*) {
  auto* g = reinterpret_cast<NativeGenerator*>(self);
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  finish(g);
  Py_RETURN_NONE;
}

// The exception that throw(typ, val) raises for an exception class `typ`,
// made as the host makes it (PyErr_NormalizeException): `val` itself when
// its class is a subclass of `typ`, else typ(), typ(*val) or typ(val).
// Should that test or call fail, its failure is what is thrown instead
// (*failed set), as with the host.
Ref thrown_instance(PyObject* typ, PyObject* val, bool* failed) {
  int is_subclass = 0;
  if (PyExceptionInstance_Check(val)) {
    is_subclass = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), typ);
    if (is_subclass > 0) return Ref::borrow(val);
  }
  if (is_subclass == 0) {
    Ref exc;
    if (val == Py_None)
      exc = Ref(PyObject_CallNoArgs(typ));
    else if (PyTuple_Check(val))
      exc = Ref(PyObject_Call(typ, val, nullptr));
    else
      exc = Ref(PyObject_CallOneArg(typ, val));
    if (exc && PyExceptionInstance_Check(exc.get())) return exc;
    if (exc)
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                   Py_TYPE(exc.get())->tp_name);
  }
  *failed = true;
  FetchedError error = FetchedError::fetch();
  return Ref::borrow(error.value());
}

// The exception is raised at the suspension point; nothing in the body
// handles it, so the generator finishes and the exception propagates.
PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* g = reinterpret_cast<NativeGenerator*>(self);
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                            : "throw expected at most 3 arguments, got %zd",
                 nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  Ref exc;
  bool failed = false;  // exc is the failure of making the exception
  if (PyExceptionClass_Check(typ)) {
    exc = thrown_instance(typ, val, &failed);
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Ref::borrow(typ);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  // The arguments are checked and the exception made before the generator's
  // own state is looked at, as the host does.
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  const bool was_live = g->body != nullptr;
  finish(g);
  // Restored rather than raised: like the host, a thrown exception is not
  // chained to the exception that its caller may be handling.
  Ref traceback(tb != Py_None && !failed ? Py_NewRef(tb) : PyException_GetTraceback(exc.get()));
  if (!traceback && tb != Py_None) traceback = Ref::borrow(tb);
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
  PyErr_Restore(type, exc.release(), traceback.release());
  // Raised inside a live generator, it leaves the body like any exception
  // of its own; thrown into a finished one, it is raised as it is.
  if (was_live) convert_stop_iteration();
  return nullptr;
}

PyObject* gen_repr(PyObject* self) {
  auto* g = reinterpret_cast<NativeGenerator*>(self);
  return PyUnicode_FromFormat("<generator object %U at %p>", g->qualname, self);
}

PyObject* gen_get_running(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<NativeGenerator*>(self)->running);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* g = reinterpret_cast<NativeGenerator*>(self);
  Py_VISIT(g->name);
  Py_VISIT(g->qualname);
  Py_VISIT(Py_TYPE(self));
  if (g->body && !g->running) return g->body->traverse(visit, arg);
  return 0;
}

int gen_clear(PyObject* self) {
  auto* g = reinterpret_cast<NativeGenerator*>(self);
  if (!g->running) finish(g);
  return 0;
}

void gen_dealloc(PyObject* self) {
  auto* g = reinterpret_cast<NativeGenerator*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (g->weakrefs) PyObject_ClearWeakRefs(self);
  finish(g);
  Py_CLEAR(g->name);
  Py_CLEAR(g->qualname);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gen_members[] = {
    {"__name__", T_OBJECT, offsetof(NativeGenerator, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeGenerator, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeGenerator, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gen_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_methods, gen_methods},
    {Py_tp_members, gen_members},
    {Py_tp_getset, gen_getset},
    {Py_tp_doc, const_cast<char*>("A generator of a reading method.")},
    {0, nullptr},
};

PyType_Spec gen_spec = {
    "velm_coder.coder.generator",
    sizeof(NativeGenerator),
    0,
    kNativeTypeFlags,
    gen_slots,
};

}  // namespace

PyObject* make_generator(ModuleState& st, std::unique_ptr<GeneratorBody> body, const char* name,
                         const char* qualname) {
  Ref n(PyUnicode_InternFromString(name));
  Ref q(PyUnicode_FromString(qualname));
  if (!n || !q) return nullptr;
  auto* g = PyObject_GC_New(NativeGenerator, reinterpret_cast<PyTypeObject*>(st.generator_type.get()));
  if (!g) return nullptr;
  g->body = body.release();
  g->name = n.release();
  g->qualname = q.release();
  g->weakrefs = nullptr;
  g->running = 0;
  g->started = 0;
  PyObject_GC_Track(g);
  return reinterpret_cast<PyObject*>(g);
}

int native_generator_type_ready(PyObject* module) {
  ModuleState& st = module_state(module);
  if (make_type(module, &gen_spec, st.generator_type) < 0) return -1;
  // Registered as a collections.abc.Generator, like the host's generators.
  Ref abc(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  Ref gen_abc(PyObject_GetAttrString(abc.get(), "Generator"));
  if (!gen_abc) return -1;
  Ref r(PyObject_CallMethod(gen_abc.get(), "register", "O", st.generator_type.get()));
  return r ? 0 : -1;
}

}  // namespace velm
