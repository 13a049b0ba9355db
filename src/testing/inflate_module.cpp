// velm_coder._inflate: the gzip readers' inflaters, driven from Python call by
// call as zlib.decompressobj(-15).decompress drives zlib, for the tests, the
// fuzz target and the benchmarks (the coder module's own namespace stays
// that of the module it reproduces).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/ref.h"
#include "decoding/inflate.h"
#include "decoding/inflate_check.h"
#include "decoding/member_inflater.h"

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

// raw_inflater(own): the member reader's inflater, the coder's own (own
// true) or zlib, at the start of a raw stream.
constexpr const char kRawName[] = "velm_coder._inflate.raw";

void drop_raw(PyObject* capsule) {
  delete static_cast<MemberInflater*>(PyCapsule_GetPointer(capsule, kRawName));
}

PyObject* new_raw_inflater(PyObject*, PyObject* arg) {
  return boundary([&]() -> PyObject* {
    const int own = PyObject_IsTrue(arg);
    if (own < 0) return nullptr;
    Ref zlib(PyImport_ImportModule("zlib"));
    if (!zlib) return nullptr;
    Ref error(PyObject_GetAttrString(zlib.get(), "error"));
    if (!error) return nullptr;
    auto inf = std::make_unique<MemberInflater>();
    if (inf->start(own != 0, error.get()) < 0) return nullptr;
    PyObject* capsule = PyCapsule_New(inf.get(), kRawName, drop_raw);
    if (capsule) inf.release();
    return capsule;
  });
}

// inflate_raw(raw_inflater, data, max_length): one call as the member reader
// makes it: all of `data` in, max_length bytes of room, the output of a
// failing call kept. (output, bytes of data not consumed, whether the
// stream ended, None or the text of the zlib.error).
PyObject* inflate_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "inflate_raw() takes 3 arguments");
      return nullptr;
    }
    auto* inf = static_cast<MemberInflater*>(PyCapsule_GetPointer(args[0], kRawName));
    if (!inf) return nullptr;
    const Py_ssize_t max_length = PyLong_AsSsize_t(args[2]);
    if (max_length == -1 && PyErr_Occurred()) return nullptr;
    if (max_length < 1) {
      PyErr_SetString(PyExc_ValueError, "max_length must be positive");
      return nullptr;
    }
    std::string out(static_cast<size_t>(max_length), '\0');
    Py_buffer view;
    if (PyObject_GetBuffer(args[1], &view, PyBUF_SIMPLE) < 0) return nullptr;
    size_t consumed, produced;
    const MemberInflater::Status status =
        inf->run(static_cast<const unsigned char*>(view.buf), static_cast<size_t>(view.len),
                 reinterpret_cast<unsigned char*>(&out[0]), out.size(), &consumed, &produced);
    const size_t left = static_cast<size_t>(view.len) - consumed;
    PyBuffer_Release(&view);
    if (status == MemberInflater::Status::kNoMemory) return PyErr_NoMemory();
    out.resize(produced);
    const bool failed = status == MemberInflater::Status::kError;
    return Py_BuildValue("y#nOz", out.data(), static_cast<Py_ssize_t>(out.size()), static_cast<Py_ssize_t>(left),
                         status == MemberInflater::Status::kEnd ? Py_True : Py_False,
                         failed ? inf->error_text().c_str() : nullptr);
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
    {"raw_inflater", new_raw_inflater, METH_O, nullptr},
    {"inflate_raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inflate_raw)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace velm

static PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "velm_coder._inflate", nullptr, 0, velm::g_functions};

PyMODINIT_FUNC PyInit__inflate(void) { return PyModule_Create(&g_module); }
