// The choice between the native compressor and the host's zlib, and the
// private hooks that tests drive the native compressor with.
#include "encoding/deflate_select.h"

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "encoding/deflate.h"

namespace velm {
namespace {

// The zlib versions whose level-9 output the native compressor reproduces.
const char* const kReproducedVersions[] = {"1.2.13"};

std::atomic<bool> g_native{false};
// Set only once decide() has answered; an error from it leaves this false, so the next
// deflate_select_ready call decides again.
bool g_decided = false;

// One step of a stream driven like the host's compression object.
struct Step {
  std::string data;  // compress(data), when flush < 0
  int flush;         // flush(mode) otherwise
};

// Appends the whole output of one call to `out`. Returns false when out of
// memory or on a stream error (with no exception set).
bool native_call(Deflater* d, const unsigned char* p, size_t n, int flush, std::string& out) {
  // Runs the stream until it has no output pending and the input is used up, copying each round's
  // output before it is taken.
  do {
    const size_t before = n;
    int r = deflater_run(d, &p, &n, flush);
    // A round that took none of the remaining input and has nothing more to give counts as a
    // failure, so the loop cannot spin without end.
    if (r == kDeflateStreamError || (n == before && n != 0 && !deflater_more(d))) return false;
    size_t size;
    const unsigned char* o = deflater_output(d, &size);
    try {
      out.append(reinterpret_cast<const char*>(o), size);
    } catch (...) {
      return false;
    }
    deflater_take(d);
  } while (deflater_more(d) || n != 0);
  return true;
}

// Runs `steps` through a native stream. flush(Z_NO_FLUSH) does nothing, as
// for the host's object, which does not call deflate() for it. With
// `threads`, each run of compress steps is searched ahead by that many
// workers.
bool native_run(const std::vector<Step>& steps, std::string& out, int threads = 0) {
  // A stream that cannot be made is reported like running out of memory.
  Deflater* d = deflater_new();
  if (!d) return false;
  bool ok = true;
  std::string run;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // At the first compress step of each run (the first step, or one after a flush), the texts up
    // to the next flush are joined and announced as one. The result is ignored: a plan that is not
    // made leaves the compressor searching alone, with the same output.
    if (threads > 0 && s.flush < 0 && (i == 0 || steps[i - 1].flush >= 0)) {
      run.clear();
      for (size_t k = i; k < steps.size() && steps[k].flush < 0; ++k) run += steps[k].data;
      deflater_plan(d, reinterpret_cast<const unsigned char*>(run.data()), run.size(), threads);
    }
    // Here flush < 0 marks a compress step; any other value is a flush mode.
    if (s.flush == kDeflateNoFlush) continue;
    if (s.flush < 0)
      ok = native_call(d, reinterpret_cast<const unsigned char*>(s.data.data()), s.data.size(), kDeflateNoFlush, out);
    else
      ok = native_call(d, nullptr, 0, s.flush, out);
    // Stops at the first failure; the stream is freed either way.
    if (!ok) break;
  }
  deflater_free(d);
  return ok;
}

// The same steps through the host's zlib.compressobj(9, DEFLATED, -15, 8, 0).
// Returns the output, or null with the host's error set.
PyObject* host_run(const std::vector<Step>& steps) {
  Ref zlib(PyImport_ImportModule("zlib"));
  if (!zlib) return nullptr;
  Ref c(PyObject_CallMethod(zlib.get(), "compressobj", "iiiii", 9, 8, -15, 8, 0));
  if (!c) return nullptr;
  Ref parts(PyList_New(0));
  if (!parts) return nullptr;
  for (const Step& s : steps) {
    // "y#" passes the bytes with their length, so zero bytes in the data are kept.
    Ref piece(s.flush < 0 ? PyObject_CallMethod(c.get(), "compress", "y#", s.data.data(),
                                                static_cast<Py_ssize_t>(s.data.size()))
                          : PyObject_CallMethod(c.get(), "flush", "i", s.flush));
    if (!piece || PyList_Append(parts.get(), piece.get()) < 0) return nullptr;
  }
  Ref empty(PyBytes_FromStringAndSize(nullptr, 0));
  if (!empty) return nullptr;
  // The pieces joined with an empty separator: the whole output as one bytes object.
  return _PyBytes_Join(empty.get(), parts.get());
}

// Probe texts: JSON-like records long enough to slide the window, flushed
// in between; random bytes that make stored blocks; runs of one byte.
std::vector<std::vector<Step>> probe_texts() {
  // A fixed xorshift seed makes the probe texts the same on every run, so host and native streams
  // get identical steps.
  uint32_t x = 0x9e3779b9u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  // Fourteen words, matching the `% 14` picks; two of them are multi-byte UTF-8.
  static const char* const words[] = {"id",    "title", "name",  "value", "tags", "Crème", "東京",
                                      "true",  "null",  "count", "items", "a",    "zeta",  "0.25"};
  std::string json = "[";
  // At 90000 bytes the text is longer than the 65536-byte window buffer, so the window slides at
  // least once; the split at 30000 puts a sync flush well before that.
  while (json.size() < 90000) {
    json += "{\"";
    json += words[next() % 14];
    json += "\": ";
    json += std::to_string(next() % 100000);
    json += ", \"";
    json += words[next() % 14];
    json += "\": \"";
    for (int k = static_cast<int>(next() % 4); k >= 0; --k) {
      json += words[next() % 14];
      json += ' ';
    }
    json += "\"},";
  }
  std::string noise(40000, '\0');
  // The top byte of each draw, as a signed char.
  for (char& ch : noise) ch = static_cast<char>(next() >> 24);
  std::vector<std::vector<Step>> texts;
  texts.push_back({{json.substr(0, 30000), -1},
                   {"", kDeflateSyncFlush},
                   {json.substr(30000), -1},
                   {"", kDeflateFinish}});
  // Random halves favour stored blocks; the 602-byte run of 'a' needs several maximum-length (258)
  // matches; the full flush sits between them.
  texts.push_back({{noise.substr(0, 20000), -1},
                   {std::string(600, 'a') + "ab", -1},
                   {"", kDeflateFullFlush},
                   {noise.substr(20000), -1},
                   {"", kDeflateFinish}});
  return texts;
}

// 1 when the native compressor is to be used, 0 when not, -1 on error.
int decide() {
  // "zlib" forces the host's zlib without running any probe.
  const char* env = std::getenv("VELM_CODER_DEFLATE");
  if (env && std::strcmp(env, "zlib") == 0) return 0;
  Ref zlib(PyImport_ImportModule("zlib"));
  if (!zlib) return -1;
  Ref version(PyObject_GetAttrString(zlib.get(), "ZLIB_RUNTIME_VERSION"));
  if (!version) return -1;
  // A version that is not a str, or cannot be read as UTF-8, means the host's zlib is used; any
  // error from reading it is cleared.
  const char* v = PyUnicode_Check(version.get()) ? PyUnicode_AsUTF8(version.get()) : nullptr;
  if (!v) {
    PyErr_Clear();
    return 0;
  }
  bool known = false;
  // Only an exact version string counts.
  for (const char* k : kReproducedVersions) known = known || std::strcmp(v, k) == 0;
  if (!known) return 0;
  // Every probe must match byte for byte. An error from the host's zlib is an error (-1); a native
  // failure or any difference means the host's zlib is used.
  for (const std::vector<Step>& steps : probe_texts()) {
    Ref host(host_run(steps));
    if (!host) return -1;
    std::string ours;
    if (!native_run(steps, ours)) return 0;
    if (static_cast<size_t>(PyBytes_GET_SIZE(host.get())) != ours.size() ||
        std::memcmp(PyBytes_AS_STRING(host.get()), ours.data(), ours.size()) != 0)
      return 0;
  }
  return 1;
}

PyObject* deflate9(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "_deflate9 takes the steps and, optionally, a number of worker threads");
    return nullptr;
  }
  PyObject* items = args[0];
  int threads = 0;
  if (nargs == 2) {
    threads = PyLong_AsLong(args[1]);
    if (threads == -1 && PyErr_Occurred()) return nullptr;
    if (threads < 0 || threads > 64) {
      PyErr_SetString(PyExc_ValueError, "worker threads must be from 0 to 64");
      return nullptr;
    }
  }
  Ref it(PyObject_GetIter(items));
  if (!it) return nullptr;
  std::vector<Step> steps;
  for (;;) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    if (PyLong_Check(item.get())) {
      long mode = PyLong_AsLong(item.get());
      if (mode == -1 && PyErr_Occurred()) return nullptr;
      // Accepts every mode from kDeflateNoFlush up to kDeflateBlock, so it relies on the modes
      // being numbered in that order.
      if (mode < kDeflateNoFlush || mode > kDeflateBlock) {
        PyErr_Format(PyExc_ValueError, "unknown flush mode %ld", mode);
        return nullptr;
      }
      steps.push_back({std::string(), static_cast<int>(mode)});
    } else {
      Py_buffer view;
      // Each buffer's bytes are copied into its step, and the view is released on both paths; an
      // exception from the copy goes on once the view is released.
      if (PyObject_GetBuffer(item.get(), &view, PyBUF_SIMPLE) < 0) return nullptr;
      try {
        steps.push_back({std::string(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)), -1});
      } catch (...) {
        PyBuffer_Release(&view);
        throw;
      }
      PyBuffer_Release(&view);
    }
  }
  std::string out;
  bool ok;
  // The lock is let go while the native stream runs; it works only on the copied steps and on
  // `out`.
  Py_BEGIN_ALLOW_THREADS
  ok = native_run(steps, out, threads);
  Py_END_ALLOW_THREADS
  if (!ok) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* native_deflate(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "_native_deflate takes at most one argument");
    return nullptr;
  }
  // Gives back the previous setting. With no argument, or None, the setting is only read.
  bool before = g_native.load();
  if (nargs == 1 && args[0] != Py_None) {
    int flag = PyObject_IsTrue(args[0]);
    if (flag < 0) return nullptr;
    g_native.store(flag != 0);
  }
  return PyBool_FromLong(before);
}

PyObject* hook_deflate9(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&] { return deflate9(self, args, nargs); });
}

PyObject* hook_native_deflate(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&] { return native_deflate(self, args, nargs); });
}

// A table ending in a null entry that deflate_select_ready walks. The fast-call functions are cast
// through void(*)() into PyCFunction, whose signature differs.
PyMethodDef kHooks[] = {
    {"_deflate9", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_deflate9)), METH_FASTCALL,
     "A native raw deflate stream driven by compress/flush steps, searched ahead by N workers (tests)."},
    {"_native_deflate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hook_native_deflate)),
     METH_FASTCALL, "Whether new streams use the native compressor; sets it when given a flag (tests)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool native_deflate_enabled() { return g_native.load(std::memory_order_relaxed); }

int writer_threads() {
  if (const char* env = std::getenv("VELM_CODER_THREADS")) {
    // Digits only, as velm_coder.writer_threads reads it.
    long n = 0;
    const char* p = env;
    // Stops taking digits once n passes 64, so n cannot overflow. For example, "12" gives 12.
    // "100" ends at 100 and is rejected by the range check. "1000" stops at its last digit and is
    // rejected because text is left over.
    for (; *p >= '0' && *p <= '9' && n <= 64; ++p) n = n * 10 + (*p - '0');
    // An empty value, or any value with characters other than digits, falls back to the core
    // count.
    if (p != env && *p == '\0' && n >= 1 && n <= 64) return static_cast<int>(n);
  }
  cpu_set_t set;
  // The cores this process may run on, or 1 when that cannot be read, kept between 1 and 8.
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return cores < 1 ? 1 : cores > 8 ? 8 : cores;
}

int deflate_select_ready(PyObject* type_dict) {
  // Decides once per process and remembers the answer. An error returns -1 at once, leaving
  // nothing decided and no hooks installed.
  if (!g_decided) {
    int r = decide();
    if (r < 0) return -1;
    g_native.store(r == 1);
    g_decided = true;
  }
  for (PyMethodDef* def = kHooks; def->ml_name; ++def) {
    Ref f(PyCFunction_New(def, nullptr));
    if (!f || PyDict_SetItemString(type_dict, def->ml_name, f.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace velm
