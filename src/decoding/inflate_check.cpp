// Whether the gzip reader may use its own inflater, decided when the module
// loads; and the module's private functions that drive the inflater call by
// call, as the zlib module's decompress drives zlib, for the tests.
//
// The inflater reproduces what zlib 1.2.13 to 1.3.1 do on every call. It is
// used only when the host's zlib reports one of those versions at run time,
// and when a few streams, each putting a rule of zlib's calls on a call's
// boundary, give the same outcome call for call with the host's
// zlib.decompressobj(-15) as with the inflater. Otherwise (or with
// VELM_CODER_INFLATER=zlib in the environment) the reader calls zlib.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/module_state.h"
#include "decoding/inflate.h"
#include "decoding/inflate_check.h"

namespace velm {
namespace {

const char* const kVersions[] = {"1.2.13", "1.3", "1.3.1"};

// Streams that put the rules on a boundary when driven with small inputs
// and outputs: a match too far back found after a full output; a full
// output at an end-of-block and a next header with an over-subscribed set;
// a stored block, then the fixed code 286; a one-code set and its unused
// code; a repeat with no length before it; real text with a sync flush
// point, then bytes after the end.
const char* const kProbes[] = {
    "4b4c4a4e494d4bcf00db0100",
    "4a4c021400071000000000400e0000000000000000000000000000000000000000000000000000000000000006",
    "000300fcff78797a2b1c03",
    "05c001040000000010000000000000000000000000000000000000000000000000000000000000008002",
    "05e00304000000000004",
    "8aae56ca4c51b25230d45150ca4bcc4d0532959213d30eaf543052020a9524a6170385a2951241bc24a5d8dae8510da31a46358c6a1"
    "8d530aa615403bd3400000000ffff1bd540bc0600076a756e6b",
};

std::string from_hex(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// The outcome of one decompress call.
struct Outcome {
  std::string out;
  size_t left = 0;  // input not consumed
  bool eof = false;
  bool failed = false;
  std::string error;  // the message, when failed
  bool operator==(const Outcome& o) const {
    return out == o.out && left == o.left && eof == o.eof && failed == o.failed && error == o.error;
  }
};

// decompress(data, max_length) with the inflater: max_length 0 is no limit.
// False when out of memory.
bool run_ours(Inflater& inf, const uint8_t* in, size_t in_len, size_t max_length, Outcome& o) {
  size_t pos = 0;
  for (;;) {
    const size_t chunk = max_length ? max_length - o.out.size() : (o.out.size() < 16384 ? 16384 : o.out.size());
    const size_t base = o.out.size();
    o.out.resize(base + chunk);
    size_t consumed = 0, produced = 0;
    Inflater::Result r = inf.inflate(in + pos, in_len - pos, reinterpret_cast<uint8_t*>(&o.out[base]), chunk,
                                     &consumed, &produced);
    if (r == Inflater::Result::kNoMemory) return false;
    pos += consumed;
    o.out.resize(base + produced);
    if (r == Inflater::Result::kError) {
      o.failed = true;
      o.error = std::string("Error -3 while decompressing data: ") + inf.message();
      o.out.clear();
      break;
    }
    if (r == Inflater::Result::kStreamEnd) {
      o.eof = true;
      break;
    }
    if (max_length || produced < chunk) break;
  }
  o.left = in_len - pos;
  return true;
}

// The same call with the host's decompress object `d`: -1 on an error other
// than zlib.error.
int run_host(const ModuleState& st, PyObject* d, const std::string& in, size_t max_length, Outcome& o) {
  Ref data(PyBytes_FromStringAndSize(in.data(), static_cast<Py_ssize_t>(in.size())));
  if (!data) return -1;
  Ref r(PyObject_CallMethod(d, "decompress", "On", data.get(), static_cast<Py_ssize_t>(max_length)));
  if (!r) {
    if (!PyErr_ExceptionMatches(st.zlib_error.get())) return -1;
    FetchedError e = FetchedError::fetch();
    Ref text(PyObject_Str(e.value()));
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!s) return -1;
    o.failed = true;
    o.error = s;
    Ref tail(PyObject_GetAttrString(d, "unconsumed_tail"));
    if (!tail || !PyBytes_Check(tail.get())) return -1;
    o.left = static_cast<size_t>(PyBytes_GET_SIZE(tail.get()));
    return 0;
  }
  if (!PyBytes_Check(r.get())) return -1;
  o.out.assign(PyBytes_AS_STRING(r.get()), static_cast<size_t>(PyBytes_GET_SIZE(r.get())));
  Ref eof(PyObject_GetAttrString(d, "eof"));
  if (!eof) return -1;
  o.eof = PyObject_IsTrue(eof.get()) > 0;
  Ref rest(PyObject_GetAttrString(d, o.eof ? "unused_data" : "unconsumed_tail"));
  if (!rest || !PyBytes_Check(rest.get())) return -1;
  o.left = static_cast<size_t>(PyBytes_GET_SIZE(rest.get()));
  return 0;
}

// Drives both with `stream` fed `step` new bytes per call (0: all at once)
// and max_length `room`: 1 when they agree on every call, 0 when not, -1
// on an error.
int agree(const ModuleState& st, PyObject* zlib, const std::string& stream, size_t step, size_t room) {
  Ref d(PyObject_CallMethod(zlib, "decompressobj", "i", -15));
  if (!d) return -1;
  Inflater inf;
  std::string buf;
  size_t fed = 0;
  for (int calls = 0; calls < 100000; ++calls) {
    const size_t more = step ? (stream.size() - fed < step ? stream.size() - fed : step) : stream.size() - fed;
    buf.append(stream, fed, more);
    fed += more;
    Outcome host, ours;
    if (run_host(st, d.get(), buf, room, host) < 0) return -1;
    if (!run_ours(inf, reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), room, ours)) {
      PyErr_NoMemory();
      return -1;
    }
    if (!(host == ours)) return 0;
    if (host.failed || host.eof) return 1;
    const bool progress = !host.out.empty() || host.left != buf.size() || more;
    buf.erase(0, buf.size() - host.left);
    if (!progress) return 1;
  }
  return 1;
}

int host_agrees(const ModuleState& st) {
  Ref zlib(PyImport_ImportModule("zlib"));
  if (!zlib) return -1;
  Ref version(PyObject_GetAttrString(zlib.get(), "ZLIB_RUNTIME_VERSION"));
  if (!version) {
    PyErr_Clear();
    return 0;
  }
  const char* v = PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8(version.get()) : nullptr;
  if (!v) {
    PyErr_Clear();
    return 0;
  }
  bool known = false;
  for (const char* k : kVersions) known = known || std::strcmp(v, k) == 0;
  if (!known) return 0;
  const size_t patterns[][2] = {{1, 2}, {3, 1}, {0, 1}, {0, 8192}};
  for (const char* hex : kProbes) {
    const std::string stream = from_hex(hex);
    for (const auto& p : patterns) {
      int a = agree(st, zlib.get(), stream, p[0], p[1]);
      if (a <= 0) return a;
    }
  }
  return 1;
}

// ---- the private functions --------------------------------------------------

constexpr const char kCapsuleName[] = "velm_coder.coder.inflater";

void drop_inflater(PyObject* capsule) {
  delete static_cast<Inflater*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// _inflater(): a new inflater, at the start of a stream.
PyObject* new_inflater(PyObject*, PyObject*) {
  return boundary([]() -> PyObject* {
    auto inf = std::make_unique<Inflater>();
    PyObject* capsule = PyCapsule_New(inf.get(), kCapsuleName, drop_inflater);
    if (capsule) inf.release();
    return capsule;
  });
}

// _inflate(inflater, data, max_length): one call, as
// decompressobj(-15).decompress(data, max_length) is: (output, bytes of
// data not consumed, whether the stream ended, None or the text of the
// zlib.error that the call raises; its output is then empty).
PyObject* inflate_once(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "_inflate() takes 3 arguments");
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
    Outcome o;
    bool ok = run_ours(*inf, static_cast<const uint8_t*>(view.buf), static_cast<size_t>(view.len),
                       static_cast<size_t>(max_length), o);
    PyBuffer_Release(&view);
    if (!ok) return PyErr_NoMemory();
    return Py_BuildValue("y#nOz", o.out.data(), static_cast<Py_ssize_t>(o.out.size()),
                         static_cast<Py_ssize_t>(o.left), o.eof ? Py_True : Py_False,
                         o.failed ? o.error.c_str() : nullptr);
  });
}

// _own_inflater([on]): whether gzip readers opened from now on inflate with
// the inflater; `on` sets it.
PyObject* own_inflater(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&]() -> PyObject* {
    ModuleState& st = module_state(module);
    if (nargs > 1) {
      PyErr_SetString(PyExc_TypeError, "_own_inflater() takes at most 1 argument");
      return nullptr;
    }
    const bool was = st.own_inflater;
    if (nargs == 1) {
      int on = PyObject_IsTrue(args[0]);
      if (on < 0) return nullptr;
      st.own_inflater = on;
    }
    return PyBool_FromLong(was);
  });
}

// _inflate_windows(data, own): inflates the raw stream `data` as GzipFile
// drives zlib (input topped up to 8 KiB, 8 KiB of room per call), with the
// inflater (own) or with zlib itself; returns the bytes of output. For
// timing the two on equal terms.
PyObject* inflate_windows(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&]() -> PyObject* {
    if (nargs != 2 || !PyBytes_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "_inflate_windows(data: bytes, own: bool)");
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

PyMethodDef g_functions[] = {
    {"_inflate_windows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inflate_windows)), METH_FASTCALL,
     nullptr},
    {"_inflater", new_inflater, METH_NOARGS, nullptr},
    {"_inflate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inflate_once)), METH_FASTCALL, nullptr},
    {"_own_inflater", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(own_inflater)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int inflater_ready(PyObject* module) {
  if (PyModule_AddFunctions(module, g_functions) < 0) return -1;
  ModuleState& st = module_state(module);
  const char* choice = std::getenv("VELM_CODER_INFLATER");
  if (choice && std::strcmp(choice, "zlib") == 0) {
    st.own_inflater = false;
    return 0;
  }
  // Anything unexpected in the comparison leaves the reader with zlib.
  int agrees = host_agrees(st);
  if (agrees < 0) PyErr_Clear();
  st.own_inflater = agrees == 1;
  return 0;
}

}  // namespace velm
