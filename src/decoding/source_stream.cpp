// The stream handed to a block reader replaced while a native read runs: the
// host's own gzip.GzipFile, whose io.BufferedReader reads from a raw stream
// of this module over the native gzip reader's member reader (see
// source_stream.h for the tests that guard it).
#include "decoding/source_stream.h"

#include <string>

#include "common/errors.h"

namespace velm {
namespace {

// gzip._GzipReader over a native source: readinto/readall/tell/seek as
// _compression.DecompressReader has them. What the source's buffered layer
// held unread when it was handed over comes first.
struct RawStream {
  PyObject_HEAD
  std::shared_ptr<ByteSource>* src;
  // Holds the bytes that the source's buffered layer had read but not yet given out when it was
  // handed over, filled by give_up_buffer in make_gzip_file. They are served from unread_pos on
  // before any native read and are freed once drained.
  std::string* unread;
  size_t unread_pos;
  // Set only by close(). Only readinto and readall check it, so tell, seek and the getters keep
  // working after close.
  bool closed;
};

RawStream* as_raw(PyObject* self) { return reinterpret_cast<RawStream*>(self); }

// unread_pos never passes the string's size, so this never wraps.
size_t unread_left(const RawStream* s) { return s->unread->size() - s->unread_pos; }

int check_open(RawStream* s) {
  if (!s->closed) return 0;
  PyErr_SetString(PyExc_ValueError, "I/O operation on closed file.");
  return -1;
}

// DecompressReader.read(n) for n > 0, into dst.
Py_ssize_t raw_read(RawStream* s, char* dst, Py_ssize_t n) {
  // The handed-over bytes come first, at most n per call, without touching the source. For
  // example, 10 left with n = 4 gives 4 and leaves 6. Once they are drained, the string is swapped
  // for an empty one to free its memory, and later calls go straight to the source.
  if (size_t left = unread_left(s)) {
    const size_t take = left < static_cast<size_t>(n) ? left : static_cast<size_t>(n);
    s->unread->copy(dst, take, s->unread_pos);
    s->unread_pos += take;
    if (unread_left(s) == 0) {
      std::string().swap(*s->unread);
      s->unread_pos = 0;
    }
    return static_cast<Py_ssize_t>(take);
  }
  return (*s->src)->raw_read(dst, n);
}

// The source's position already counts every handed-over byte as read, so the ones still unread
// are subtracted. A source at 1000 with 6 left reports 994.
Py_ssize_t raw_tell(RawStream* s) { return (*s->src)->raw_tell() - static_cast<Py_ssize_t>(unread_left(s)); }

PyObject* readinto_method(PyObject* self, PyObject* b) {
  RawStream* s = as_raw(self);
  if (check_open(s) < 0) return nullptr;
  Py_buffer view;
  // PyBUF_WRITABLE makes a read-only object such as bytes fail here, with the host's BufferError
  // set.
  if (PyObject_GetBuffer(b, &view, PyBUF_WRITABLE) < 0) return nullptr;
  // An empty buffer answers 0 without reading, since raw_read is only for n > 0.
  Py_ssize_t n = view.len > 0 ? raw_read(s, static_cast<char*>(view.buf), view.len) : 0;
  PyBuffer_Release(&view);
  return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

// RawIOBase.readall: read(DEFAULT_BUFFER_SIZE) until nothing comes.
PyObject* readall_method(PyObject* self, PyObject*) {
  RawStream* s = as_raw(self);
  if (check_open(s) < 0) return nullptr;
  // Gathers everything in one string and copies it once into bytes; at the end of the stream the
  // result is b''.
  std::string all;
  char block[8192];
  for (;;) {
    Py_ssize_t n = raw_read(s, block, sizeof block);
    if (n < 0) return nullptr;
    if (n == 0) break;
    all.append(block, static_cast<size_t>(n));
  }
  return PyBytes_FromStringAndSize(all.data(), static_cast<Py_ssize_t>(all.size()));
}

PyObject* tell_method(PyObject* self, PyObject*) { return PyLong_FromSsize_t(raw_tell(as_raw(self))); }

// DecompressReader.seek(offset, whence).
PyObject* seek_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  RawStream* s = as_raw(self);
  if (nargs < 1 || nargs > 2) {
    PyErr_Format(PyExc_TypeError, "seek expected 1 or 2 arguments, got %zd", nargs);
    return nullptr;
  }
  Py_ssize_t offset = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
  if (offset == -1 && PyErr_Occurred()) return nullptr;
  long whence = 0;
  if (nargs == 2) {
    whence = PyLong_AsLong(args[1]);
    if (whence == -1 && PyErr_Occurred()) return nullptr;
  }
  // With whence 1 the offset is taken from raw_tell. With whence 2 the stream is first read to its
  // end, because the decompressed length is only known then, and the offset is taken from there.
  // Any other whence raises ValueError.
  if (whence == 1) {
    offset += raw_tell(s);
  } else if (whence == 2) {
    char block[8192];
    for (;;) {
      Py_ssize_t n = raw_read(s, block, sizeof block);
      if (n < 0) return nullptr;
      if (n == 0) break;
    }
    offset += raw_tell(s);
  } else if (whence != 0) {
    Ref w(PyLong_FromLong(whence));
    if (w) PyErr_Format(PyExc_ValueError, "Invalid value for whence: %S", w.get());
    return nullptr;
  }
  // Within what was handed over unread: no reading.
  const Py_ssize_t here = raw_tell(s), end = (*s->src)->raw_tell();
  // A forward target within the handed-over bytes only advances unread_pos. For example, with here
  // 994 and end 1000, offset 997 moves it by 3 and returns 997.
  if (offset >= here && offset <= end && unread_left(s)) {
    s->unread_pos += static_cast<size_t>(offset - here);
    return PyLong_FromSsize_t(offset);
  }
  // Any other target drops the handed-over bytes and lets the source seek. A negative offset is
  // clamped to 0, and the position the source reports is returned.
  std::string().swap(*s->unread);
  s->unread_pos = 0;
  Py_ssize_t pos = (*s->src)->raw_seek_to(offset < 0 ? 0 : offset);
  return pos < 0 ? nullptr : PyLong_FromSsize_t(pos);
}

// Serves both readable and seekable.
PyObject* true_method(PyObject*, PyObject*) { Py_RETURN_TRUE; }

// Only marks the stream closed; the source stays held until dealloc.
PyObject* close_method(PyObject* self, PyObject*) {
  as_raw(self)->closed = true;
  Py_RETURN_NONE;
}

PyObject* get_closed(PyObject* self, void*) { return PyBool_FromLong(as_raw(self)->closed); }
PyObject* get_last_mtime(PyObject* self, void*) { return (*as_raw(self)->src)->last_mtime(); }

// readinto, readall and seek run inside boundary; tell and the other methods are called directly.
PyObject* rs_readinto(PyObject* self, PyObject* b) {
  return boundary([&] { return readinto_method(self, b); });
}
PyObject* rs_readall(PyObject* self, PyObject* a) {
  return boundary([&] { return readall_method(self, a); });
}
PyObject* rs_seek(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&] { return seek_method(self, args, nargs); });
}

// Visits the heap type and whatever the source reports. The null checks skip the source while src
// is unset, as in make_gzip_file before it is assigned.
int rs_traverse(PyObject* self, visitproc visit, void* arg) {
  RawStream* s = as_raw(self);
  Py_VISIT(Py_TYPE(self));
  return s->src && *s->src ? (*s->src)->traverse(visit, arg) : 0;
}

// Untracks first, then deletes the heap-held shared_ptr and string, which drops this stream's
// share of the source. The type reference is released last because each instance holds one.
void rs_dealloc(PyObject* self) {
  RawStream* s = as_raw(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  delete s->src;
  delete s->unread;
  type->tp_free(self);
  Py_DECREF(type);
}

// seek takes METH_FASTCALL, so its function is cast through void(*)() to fit the PyCFunction slot.
PyMethodDef rs_methods[] = {
    {"readinto", rs_readinto, METH_O, nullptr},
    {"readall", rs_readall, METH_NOARGS, nullptr},
    {"tell", tell_method, METH_NOARGS, nullptr},
    {"seek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rs_seek)), METH_FASTCALL, nullptr},
    {"readable", true_method, METH_NOARGS, nullptr},
    {"seekable", true_method, METH_NOARGS, nullptr},
    {"close", close_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef rs_getset[] = {
    {"closed", get_closed, nullptr, nullptr, nullptr},
    {"_last_mtime", get_last_mtime, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot rs_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(rs_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(rs_traverse)},
    {Py_tp_methods, rs_methods},
    {Py_tp_getset, rs_getset},
    {Py_tp_doc, const_cast<char*>("The member reader under the GzipFile handed to a replaced block reader.")},
    {0, nullptr},
};

PyType_Spec rs_spec = {
    "velm_coder.coder.GzipMemberReader",
    sizeof(RawStream),
    0,
    kNativeTypeFlags,
    rs_slots,
};

// The fields are nulled before Ref takes ownership, so on any early return dealloc deletes only
// null pointers.
PyObject* make_gzip_file(const ModuleState& st, PyObject* file_obj, const std::shared_ptr<ByteSource>& src) {
  auto* s = PyObject_GC_New(RawStream, reinterpret_cast<PyTypeObject*>(st.source_stream_type.get()));
  if (!s) return nullptr;
  s->src = nullptr;
  s->unread = nullptr;
  s->unread_pos = 0;
  s->closed = false;
  Ref raw(reinterpret_cast<PyObject*>(s));
  s->src = new std::shared_ptr<ByteSource>(src);
  s->unread = new std::string;
  PyObject_GC_Track(s);
  // A negative result means an exception is already set; zero means this source cannot be handed
  // over.
  const int handed = src->give_up_buffer(s->unread);
  if (handed < 0) return nullptr;
  if (handed == 0) {
    PyErr_SetString(PyExc_SystemError, "the source cannot be handed over as a GzipFile");
    return nullptr;
  }
  // GzipFile(fileobj=file_obj, mode="rb") as its __init__ leaves it, with
  // the buffered reader over the raw stream above.
  PyObject* gzip = module_global(st, st.s_gzip.get());
  if (!gzip) return nullptr;
  Ref cls(PyObject_GetAttr(gzip, st.s_GzipFile.get()));
  if (!cls) return nullptr;
  if (!PyType_Check(cls.get())) {
    PyErr_SetString(PyExc_TypeError, "gzip.GzipFile is not a class");
    return nullptr;
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
  Ref no_args(PyTuple_New(0));
  if (!no_args) return nullptr;
  // Calling tp_new without __init__ builds the GzipFile bare, so nothing is opened or read. The
  // attributes that __init__ would set for reading are then set by hand below.
  Ref f(type->tp_new(type, no_args.get(), nullptr));
  if (!f) return nullptr;
  Ref read_mode(PyObject_GetAttrString(gzip, "READ"));
  // Each step runs only when the one before it succeeded, so the single check on name also catches
  // a failure of read_mode or buffer.
  Ref buffer(read_mode ? PyObject_CallOneArg(st.buffered_reader_type.get(), raw.get()) : nullptr);
  Ref name(buffer ? src->gzip_name() : nullptr);
  if (!name || PyObject_SetAttr(f.get(), st.s_mode.get(), read_mode.get()) < 0 ||
      PyObject_SetAttrString(f.get(), "_buffer", buffer.get()) < 0 ||
      PyObject_SetAttr(f.get(), st.s_name.get(), name.get()) < 0 ||
      PyObject_SetAttr(f.get(), st.s_fileobj.get(), file_obj) < 0)
    return nullptr;
  return f.release();
}

}  // namespace

PyObject* make_source_stream(const ModuleState& st, PyObject* file_obj, std::shared_ptr<ByteSource> src) {
  return boundary([&] { return make_gzip_file(st, file_obj, src); });
}

// Builds the type from rs_spec into source_stream_type; make_gzip_file needs it to create streams.
int source_stream_type_ready(PyObject* module) {
  return make_type(module, &rs_spec, module_state(module).source_stream_type);
}

}  // namespace velm
