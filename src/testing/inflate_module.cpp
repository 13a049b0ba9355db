// velm_coder._inflate: the gzip reader's inflater, driven from Python call by
// call as zlib.decompressobj(-15).decompress drives zlib, for the tests, the
// fuzz target and the benchmarks (the coder module's own namespace stays
// that of the module it reproduces).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "common/errors.h"
#include "decoding/inflate.h"
#include "decoding/inflate_check.h"

namespace velm {
namespace {

// host_agrees(): whether the coder's gzip reader may use the inflater with
// this host's zlib (the check it makes when it loads).
PyObject* host_agrees(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* {
    int agrees = inflater_agrees_with_host();
    return agrees < 0 ? nullptr : PyBool_FromLong(agrees);
  });
}

constexpr const char kCapsuleName[] = "velm_coder._inflate.inflater";

void drop_inflater(PyObject* capsule) {
  delete static_cast<Inflater*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// inflater(): a new inflater, at the start of a stream.
PyObject* new_inflater(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* {
    auto inf = std::make_unique<Inflater>();
    PyObject* capsule = PyCapsule_New(inf.get(), kCapsuleName, drop_inflater);
    if (capsule) inf.release();
    return capsule;
  });
}

// inflate(inflater, data, max_length): one call, as
// decompressobj(-15).decompress(data, max_length) is: (output, bytes of
// data not consumed, whether the stream ended, None or the text of the
// zlib.error that the call raises; its output is then empty).
PyObject* inflate_once(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "inflate() takes 3 arguments");
      return nullptr;
    }
    auto* inf = static_cast<Inflater*>(PyCapsule_GetPointer(args[0], kCapsuleName));
    if (!inf) return nullptr;
    Py_ssize_t max_length = PyLong_AsSsize_t(args[2]);
    if (max_length == -1 && PyErr_Occurred()) return nullptr;
    if (max_length < 0) {
      PyErr_SetString(PyExc_ValueError, "max_length must be non-negative");
      return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(args[1], &view, PyBUF_SIMPLE) < 0) return nullptr;
    InflateOutcome o;
    bool ok = run_inflater(*inf, static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len),
                       static_cast<size_t>(max_length), o);
    PyBuffer_Release(&view);
    if (!ok) return PyErr_NoMemory();
    return Py_BuildValue("y#nOz", o.out.data(), static_cast<Py_ssize_t>(o.out.size()),
                         static_cast<Py_ssize_t>(o.left), o.eof ? Py_True : Py_False,
                         o.failed ? o.error.c_str() : nullptr);
  });
}

// Both kinds of inflater for raw calls: one inflate() call with all of
// `data` in and max_length bytes of room, as the member reader makes them,
// the output of a failing call kept (the reader hands the text before the
// damage on). The result is (output, bytes of data not consumed, whether
// the stream ended, None or zlib's message).
constexpr const char kZlibName[] = "velm_coder._inflate.zlib";

void drop_zlib(PyObject* capsule) {
  auto* zs = static_cast<z_stream*>(PyCapsule_GetPointer(capsule, kZlibName));
  inflateEnd(zs);
  delete zs;
}

// zlib_inflater(): zlib's inflater, at the start of a raw stream.
PyObject* new_zlib_inflater(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* {
    auto zs = std::make_unique<z_stream>();
    std::memset(zs.get(), 0, sizeof(z_stream));
    if (inflateInit2(zs.get(), -MAX_WBITS) != Z_OK) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(zs.get(), kZlibName, drop_zlib);
    if (capsule) {
      zs.release();
    } else {
      inflateEnd(zs.get());
    }
    return capsule;
  });
}

// Parses (inflater, data, max_length) of a raw call.
bool raw_args(PyObject* const* args, Py_ssize_t nargs, const char* name, const char* capsule, void** inflater,
              Py_buffer* view, size_t* room) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "%s() takes 3 arguments", name);
    return false;
  }
  *inflater = PyCapsule_GetPointer(args[0], capsule);
  if (!*inflater) return false;
  const Py_ssize_t max_length = PyLong_AsSsize_t(args[2]);
  if (max_length == -1 && PyErr_Occurred()) return false;
  if (max_length < 1 || max_length > (1 << 30)) {
    PyErr_SetString(PyExc_ValueError, "max_length must be from 1 to 2**30");
    return false;
  }
  *room = static_cast<size_t>(max_length);
  return PyObject_GetBuffer(args[1], view, PyBUF_SIMPLE) == 0;
}

PyObject* raw_result(const std::string& out, size_t left, bool eof, const char* error) {
  return Py_BuildValue("y#nOz", out.data(), static_cast<Py_ssize_t>(out.size()), static_cast<Py_ssize_t>(left),
                       eof ? Py_True : Py_False, error);
}

// zlib_inflate(zlib_inflater, data, max_length): one raw call of zlib.
PyObject* zlib_inflate_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&]() -> PyObject* {
    void* p;
    Py_buffer view;
    size_t room;
    if (!raw_args(args, nargs, "zlib_inflate", kZlibName, &p, &view, &room)) return nullptr;
    auto* zs = static_cast<z_stream*>(p);
    std::string out(room, '\0');
    zs->next_in = static_cast<Bytef*>(view.buf);
    zs->avail_in = static_cast<uInt>(view.len);
    zs->next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs->avail_out = static_cast<uInt>(room);
    const int err = inflate(zs, Z_SYNC_FLUSH);
    const size_t left = zs->avail_in;
    out.resize(room - zs->avail_out);
    PyBuffer_Release(&view);
    const bool failed = err != Z_OK && err != Z_BUF_ERROR && err != Z_STREAM_END;
    return raw_result(out, left, err == Z_STREAM_END, failed ? (zs->msg ? zs->msg : "") : nullptr);
  });
}

// inflate_raw(inflater, data, max_length): one raw call of the inflater.
PyObject* inflate_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&]() -> PyObject* {
    void* p;
    Py_buffer view;
    size_t room;
    if (!raw_args(args, nargs, "inflate_raw", kCapsuleName, &p, &view, &room)) return nullptr;
    auto* inf = static_cast<Inflater*>(p);
    std::string out(room, '\0');
    size_t consumed, produced;
    const Inflater::Result r = inf->inflate(static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len),
                                            reinterpret_cast<uint8_t*>(&out[0]), room, &consumed, &produced);
    const size_t left = static_cast<size_t>(view.len) - consumed;
    PyBuffer_Release(&view);
    if (r == Inflater::Result::kNoMemory) return PyErr_NoMemory();
    out.resize(produced);
    return raw_result(out, left, r == Inflater::Result::kStreamEnd,
                      r == Inflater::Result::kError ? inf->message() : nullptr);
  });
}

// inflate_windows(data, own): inflates the raw stream `data` as GzipFile
// drives zlib (input topped up to 8 KiB, 8 KiB of room per call), with the
// inflater (own) or with zlib itself; returns the bytes of output. For
// timing the two on equal terms.
PyObject* inflate_windows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&]() -> PyObject* {
    if (nargs != 2 || !PyBytes_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "inflate_windows(data: bytes, own: bool)");
      return nullptr;
    }
    const int own = PyObject_IsTrue(args[1]);
    if (own < 0) return nullptr;
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(args[0]));
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(args[0]));
    constexpr size_t kWindow = 8192;
    uint8_t out[kWindow];
    size_t pos = 0, total = 0;
    bool failed = false;
    Py_BEGIN_ALLOW_THREADS
    if (own) {
      Inflater inf;
      for (;;) {
        const size_t n = size - pos < kWindow ? size - pos : kWindow;
        size_t consumed, produced;
        const Inflater::Result r = inf.inflate(data + pos, n, out, kWindow, &consumed, &produced);
        pos += consumed;
        total += produced;
        if (r != Inflater::Result::kOk) {
          failed = r != Inflater::Result::kStreamEnd;
          break;
        }
        if (produced == 0 && consumed == 0) break;
      }
    } else {
      z_stream zs;
      std::memset(&zs, 0, sizeof zs);
      failed = inflateInit2(&zs, -15) != Z_OK;
      while (!failed) {
        const size_t n = size - pos < kWindow ? size - pos : kWindow;
        zs.next_in = const_cast<uint8_t*>(data + pos);
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = out;
        zs.avail_out = kWindow;
        const int r = inflate(&zs, Z_SYNC_FLUSH);
        pos += n - zs.avail_in;
        total += kWindow - zs.avail_out;
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) failed = true;
        if (r == Z_BUF_ERROR) break;
      }
      inflateEnd(&zs);
    }
    Py_END_ALLOW_THREADS
    if (failed) {
      PyErr_SetString(PyExc_ValueError, "the stream does not inflate");
      return nullptr;
    }
    return PyLong_FromSize_t(total);
  });
}

// copy(inflater): a new inflater in the state of `inflater` (as the gzip
// reader saves and restores its own when it reads ahead).
PyObject* copy_inflater(PyObject*, PyObject* arg) {
  return boundary([&]() -> PyObject* {
    auto* from = static_cast<Inflater*>(PyCapsule_GetPointer(arg, kCapsuleName));
    if (!from) return nullptr;
    auto inf = std::make_unique<Inflater>();
    if (!inf->copy_from(*from)) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(inf.get(), kCapsuleName, drop_inflater);
    if (capsule) inf.release();
    return capsule;
  });
}

// use_bmi2(wanted): runs this module's inflaters on the fast loop built for
// BMI2 (where the processor has it) or on the plain one; returns whether the
// BMI2 build runs.
PyObject* use_bmi2(PyObject*, PyObject* arg) {
  return boundary([&]() -> PyObject* {
    const int wanted = PyObject_IsTrue(arg);
    if (wanted < 0) return nullptr;
    return PyBool_FromLong(Inflater::use_bmi2(wanted != 0));
  });
}

PyMethodDef g_functions[] = {
    {"use_bmi2", use_bmi2, METH_O, nullptr},
    {"copy", copy_inflater, METH_O, nullptr},
    {"inflate_windows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inflate_windows)), METH_FASTCALL,
     nullptr},
    {"inflater", new_inflater, METH_NOARGS, nullptr},
    {"inflate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inflate_once)), METH_FASTCALL, nullptr},
    {"host_agrees", host_agrees, METH_NOARGS, nullptr},
    {"zlib_inflater", new_zlib_inflater, METH_NOARGS, nullptr},
    {"zlib_inflate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(zlib_inflate_raw)), METH_FASTCALL,
     nullptr},
    {"inflate_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inflate_raw)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace velm

static PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "velm_coder._inflate", nullptr, 0, velm::g_functions};

PyMODINIT_FUNC PyInit__inflate(void) { return PyModule_Create(&g_module); }
