// The source stream type: read(size) over a shared native byte source,
// returning what the host's reader returns call for call (see
// source_stream.h for the tests that guard it).
#include "decoding/source_stream.h"

#include <string>

#include "common/errors.h"

namespace velm {
namespace {

struct SourceStream {
  PyObject_HEAD
  std::shared_ptr<ByteSource>* src;
};

PyObject* read_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* s = reinterpret_cast<SourceStream*>(self);
  Py_ssize_t size = -1;
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "read expected at most 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (nargs == 1 && args[0] != Py_None) {
    size = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
    if (size == -1 && PyErr_Occurred()) return nullptr;
  }
  std::string out;
  if (size < 0) {
    for (;;) {
      Py_ssize_t n = (*s->src)->read(1 << 16, out);
      if (n < 0) return nullptr;
      if (n == 0) break;
    }
  } else if ((*s->src)->read(static_cast<size_t>(size), out) < 0) {
    return nullptr;
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* ss_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&] { return read_method(self, args, nargs); });
}

PyObject* ss_readable(PyObject*, PyObject*) { Py_RETURN_TRUE; }

int ss_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<SourceStream*>(self);
  Py_VISIT(Py_TYPE(self));
  return s->src && *s->src ? (*s->src)->traverse(visit, arg) : 0;
}

void ss_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<SourceStream*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  delete s->src;
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef ss_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ss_read)), METH_FASTCALL,
     "read(size=-1) -> bytes"},
    {"readable", ss_readable, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ss_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ss_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ss_traverse)},
    {Py_tp_methods, ss_methods},
    {Py_tp_doc, const_cast<char*>("The decompressed content being read, for a replaced block reader.")},
    {0, nullptr},
};

PyType_Spec ss_spec = {
    "velm_coder.coder.GzipReadStream",
    sizeof(SourceStream),
    0,
    kNativeTypeFlags,
    ss_slots,
};

}  // namespace

PyObject* make_source_stream(const ModuleState& st, std::shared_ptr<ByteSource> src) {
  auto* s = PyObject_GC_New(SourceStream, reinterpret_cast<PyTypeObject*>(st.source_stream_type.get()));
  if (!s) return nullptr;
  s->src = nullptr;
  Ref owner(reinterpret_cast<PyObject*>(s));
  s->src = new std::shared_ptr<ByteSource>(std::move(src));
  PyObject_GC_Track(s);
  return owner.release();
}

int source_stream_type_ready(PyObject* module) {
  return make_type(module, &ss_spec, module_state(module).source_stream_type);
}

}  // namespace velm
