// Whether the gzip reader may use its own inflater, decided when the module
// loads.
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
#include "common/ref.h"
#include "decoding/inflate.h"
#include "decoding/inflate_check.h"

namespace velm {

bool InflateOutcome::operator==(const InflateOutcome& o) const {
  return out == o.out && left == o.left && eof == o.eof && failed == o.failed && error == o.error;
}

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

// The same call with the host's decompress object `d`: -1 on an error other
// than zlib.error.
int run_host(PyObject* zlib_error, PyObject* d, const std::string& in, size_t max_length, InflateOutcome& o) {
  Ref data(PyBytes_FromStringAndSize(in.data(), static_cast<Py_ssize_t>(in.size())));
  if (!data) return -1;
  Ref r(PyObject_CallMethod(d, "decompress", "On", data.get(), static_cast<Py_ssize_t>(max_length)));
  if (!r) {
    if (!PyErr_ExceptionMatches(zlib_error)) return -1;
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
int agree(PyObject* zlib_error, PyObject* zlib, const std::string& stream, size_t step, size_t room) {
  Ref d(PyObject_CallMethod(zlib, "decompressobj", "i", -15));
  if (!d) return -1;
  Inflater inf;
  std::string buf;
  size_t fed = 0;
  for (int calls = 0; calls < 100000; ++calls) {
    const size_t more = step ? (stream.size() - fed < step ? stream.size() - fed : step) : stream.size() - fed;
    buf.append(stream, fed, more);
    fed += more;
    InflateOutcome host, ours;
    if (run_host(zlib_error, d.get(), buf, room, host) < 0) return -1;
    if (!run_inflater(inf, reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), room, ours)) {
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

int host_agrees(PyObject* zlib, PyObject* zlib_error) {
  Ref version(PyObject_GetAttrString(zlib, "ZLIB_RUNTIME_VERSION"));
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
      int a = agree(zlib_error, zlib, stream, p[0], p[1]);
      if (a <= 0) return a;
    }
  }
  return 1;
}

}  // namespace

bool zlib_chosen() {
  const char* choice = std::getenv("VELM_CODER_INFLATER");
  return choice && std::strcmp(choice, "zlib") == 0;
}

int inflater_agrees_with_host() {
  Ref zlib(PyImport_ImportModule("zlib"));
  if (!zlib) return -1;
  Ref error(PyObject_GetAttrString(zlib.get(), "error"));
  if (!error) return -1;
  return host_agrees(zlib.get(), error.get());
}

// decompress(data, max_length) with the inflater: max_length 0 is no limit.
// False when out of memory.
bool run_inflater(Inflater& inf, const uint8_t* in, size_t in_len, size_t max_length, InflateOutcome& o) {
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

}  // namespace velm
