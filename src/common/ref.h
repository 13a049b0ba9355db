// Owning reference to a Python object.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velm {

// True in a thread that may no longer touch Python objects: one that the
// interpreter's finalisation has taken the GIL from for good. On 3.11 such a
// thread (a daemon thread inside the extension when the main thread ends the
// interpreter) leaves through pthread_exit when it tries to take the GIL
// back, and the forced unwind runs the destructors of the C++ frames it is
// in; what they hold is then left alone (leaked) instead of released without
// the GIL. Costs one call while the interpreter is not being finalised.
//
// During finalisation one thread (the finalising one) holds the GIL for
// good: this thread may touch Python objects only if it is that one, that
// is if the thread state of the GIL's holder is its own. Neither pointer is
// dereferenced: an exiting thread's state has been freed by then.
inline bool python_gone() noexcept {
  if (!_Py_IsFinalizing()) return false;
  PyThreadState* mine = PyGILState_GetThisThreadState();
  return mine == nullptr || mine != _PyThreadState_UncheckedGet();
}

// Drops a reference, unless this thread may no longer touch Python objects.
inline void drop_ref(PyObject* p) noexcept {
  if (p && !python_gone()) Py_DECREF(p);
}

// Holds one strong reference and releases it on destruction.
// Construction from a raw pointer steals the reference (the usual result of a
// C API call returning a new reference); use Ref::borrow to take a new one.
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(const Ref& o) noexcept {
    Ref tmp(o);
    swap(tmp);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Ref() { drop_ref(p_); }

  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  // Replaces the held object, stealing `p`. The old reference is dropped
  // after the new one is in place, so a destructor that runs Python code
  // never sees a dangling pointer here.
  void reset(PyObject* p = nullptr) noexcept {
    PyObject* old = p_;
    p_ = p;
    drop_ref(old);
  }
  // Returns a new reference for handing to the caller.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  PyObject* operator->() const noexcept { return p_; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace velm
