// The gzip reader's lowest layer, as gzip._PaddedFile: the caller's object
// read through file_obj.read(size), with bytes put back in front of it.
//
// What file_obj.read returns is normally bytes and is handled natively. Any
// other object goes through the same Python operations (concatenation,
// slicing, comparison, len) that the host's code applies to it, so that odd
// objects give the same results and errors as well.
#pragma once
#include <cstring>

#include "common/module_state.h"
#include "common/ref.h"
#include "decoding/gzip_state.h"
#include "decoding/read_ahead.h"

namespace velm {
namespace gzip_read {

// A value read from the padded input. Bytes are a span (into the reader's
// own storage or into the bytes object held in `obj`); any other object is
// `obj` with `other` set, and is handled through Python operations.
struct Val {
  Ref obj;
  const char* p = nullptr;
  Py_ssize_t n = 0;
  bool other = false;

  static Val span(const char* p, Py_ssize_t n) {
    Val v;
    v.p = p;
    v.n = n;
    return v;
  }
  static Val of(Ref o) {
    Val v;
    if (PyBytes_CheckExact(o.get())) {
      v.p = PyBytes_AS_STRING(o.get());
      v.n = PyBytes_GET_SIZE(o.get());
    } else {
      v.other = true;
    }
    v.obj = std::move(o);
    return v;
  }
  // The value as a Python object (a new bytes object for a span).
  Ref object() const {
    if (obj) return obj;
    return Ref(PyBytes_FromStringAndSize(p, n));
  }
};

// bool(v); -1 on error.
inline int truth(const Val& v) { return v.other ? PyObject_IsTrue(v.obj.get()) : v.n != 0; }

// v == lit (op Py_EQ) or v != lit (op Py_NE), as Python evaluates it.
inline int compare(const Val& v, const char* lit, Py_ssize_t len, int op) {
  if (!v.other) {
    bool eq = v.n == len && (len == 0 || std::memcmp(v.p, lit, len) == 0);
    return op == Py_EQ ? eq : !eq;
  }
  Ref rhs(PyBytes_FromStringAndSize(lit, len));
  if (!rhs) return -1;
  Ref r(PyObject_RichCompare(v.obj.get(), rhs.get(), op));
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// len(v); -1 on error.
inline Py_ssize_t length(const Val& v) { return v.other ? PyObject_Length(v.obj.get()) : v.n; }

class PaddedInput {
 public:
  // `file_obj` (borrowed) and `state` outlive the padded input.
  PaddedInput(const ModuleState& st, PyObject* file_obj, PaddedState& state)
      : st_(st), file_(file_obj), s_(state) {}

  // _PaddedFile.read(size). A span in `out` stays valid until the next
  // read or prepend.
  int read(Py_ssize_t size, Val& out);
  // _PaddedFile.prepend(data)
  int prepend(const Val& data);
  // _PaddedFile.seek(0), its result dropped.
  int seek_start();

  // In place of the caller's object while reading ahead: its bytes (then
  // `detached`: nothing may touch Python, and failures leave no exception),
  // or the results of reads already made on it.
  MemoryInput* input = nullptr;
  MadeReads* made = nullptr;
  bool detached = false;

 private:
  static constexpr size_t kPadCompactAt = 1 << 16;

  int file_read(Py_ssize_t size, Val& out);
  Ref slice_object(Py_ssize_t start, Py_ssize_t stop);

  const ModuleState& st_;
  PyObject* file_;
  PaddedState& s_;
};

}  // namespace gzip_read
}  // namespace velm
