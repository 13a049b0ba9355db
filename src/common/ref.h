// Owning reference to a Python object.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velm {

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
  ~Ref() { Py_XDECREF(p_); }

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
    Py_XDECREF(old);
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
