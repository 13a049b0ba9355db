#include "decoding/source_stream.h"

#include <new>
#include <string>

namespace velm {
namespace {

struct SourceStream {
  PyObject_HEAD
  std::shared_ptr<ByteSource>* src;
};

PyTypeObject SourceStreamType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject* ss_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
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

PyObject* ss_readable(PyObject*, PyObject*) { Py_RETURN_TRUE; }

int ss_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<SourceStream*>(self);
  return s->src && *s->src ? (*s->src)->traverse(visit, arg) : 0;
}

void ss_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<SourceStream*>(self);
  PyObject_GC_UnTrack(self);
  delete s->src;
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef ss_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ss_read)), METH_FASTCALL,
     "read(size=-1) -> bytes"},
    {"readable", ss_readable, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* make_source_stream(std::shared_ptr<ByteSource> src) {
  auto* s = PyObject_GC_New(SourceStream, &SourceStreamType);
  if (!s) return nullptr;
  s->src = new (std::nothrow) std::shared_ptr<ByteSource>(std::move(src));
  if (!s->src) {
    Py_DECREF(s);
    return PyErr_NoMemory();
  }
  PyObject_GC_Track(s);
  return reinterpret_cast<PyObject*>(s);
}

int source_stream_ready() {
  PyTypeObject* t = &SourceStreamType;
  if (t->tp_flags & Py_TPFLAGS_READY) return 0;
  t->tp_name = "velm_coder.coder.GzipReadStream";
  t->tp_basicsize = sizeof(SourceStream);
  t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t->tp_dealloc = ss_dealloc;
  t->tp_traverse = ss_traverse;
  t->tp_methods = ss_methods;
  t->tp_doc = "The decompressed content being read, for a replaced block reader.";
  return PyType_Ready(t);
}

}  // namespace velm
