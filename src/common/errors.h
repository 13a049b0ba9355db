// Errors between C++ and Python: the boundary where the interpreter calls
// into C++, and the owner of a fetched Python exception.
#pragma once
#include <type_traits>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#endif

#include "common/ref.h"

namespace velm {

// What a thread leaving through pthread_exit (or pthread_cancel) unwinds
// with: a catch-all handler must rethrow it (catch it first and `throw;`),
// or the C library aborts the process. The frames it goes through must not
// be noexcept, destructors included.
#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
struct ThreadExit {};  // never thrown: the C++ library unwinds exiting threads otherwise, or not at all
#endif
// For a function that catches ThreadExit: the forced unwind has no C++
// object, so the handler's reference is bound to null, which the
// undefined-behaviour sanitizer would report.
#if defined(__GNUC__)
#define VELM_CATCHES_THREAD_EXIT __attribute__((no_sanitize("null")))
#else
#define VELM_CATCHES_THREAD_EXIT
#endif

// Rethrows the ThreadExit being handled: `catch (const ThreadExit&) {
// pass_thread_exit(); }`. Under AddressSanitizer the exiting thread's whole
// stack is unpoisoned first: the unwinder leaves the frames it goes through
// with their red zones, and the thread's last calls reuse that stack (a C++
// throw does the same, through the sanitizer's hook).
[[noreturn]] inline void pass_thread_exit() {
#if defined(__SANITIZE_ADDRESS__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* base;
    size_t size;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) __asan_unpoison_memory_region(base, size);
    pthread_attr_destroy(&attr);
  }
#endif
  throw;
}

// Sets the Python exception for the C++ exception being handled: MemoryError
// for std::bad_alloc, SystemError with its text for anything else. Call it
// only inside a catch block.
void set_error_from_cxx() noexcept;

// Runs `f` where the interpreter calls into C++ (a slot, a method, a
// vectorcall): a C++ exception escaping it becomes the Python exception
// above, and the call returns its error value (null or -1). A thread's exit
// passes through (not noexcept for that reason).
template <class F>
VELM_CATCHES_THREAD_EXIT auto boundary(F&& f) -> decltype(f()) {
  using R = decltype(f());
  try {
    return f();
  } catch (const ThreadExit&) {
    pass_thread_exit();
  } catch (...) {
    set_error_from_cxx();
  }
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else
    return static_cast<R>(-1);
}

// A Python exception taken out of the thread state, owned until it is
// restored or dropped. Once normalised, value() is the exception instance,
// with its traceback attached.
class FetchedError {
 public:
  FetchedError() noexcept = default;

  // Takes the pending exception (none: an empty FetchedError), normalised
  // unless `normalize` is false (to put it back untouched, as a finaliser does).
  static FetchedError fetch(bool normalize = true) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type && normalize) {
      PyErr_NormalizeException(&type, &value, &tb);
      if (tb && value) PyException_SetTraceback(value, tb);
    }
    FetchedError e;
    e.type_ = Ref(type);
    e.value_ = Ref(value);
    e.tb_ = Ref(tb);
    return e;
  }

  // Makes it the pending exception again; this object is left empty.
  void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), tb_.release()); }

  void clear() noexcept {
    type_.reset();
    value_.reset();
    tb_.reset();
  }

  explicit operator bool() const noexcept { return bool(type_); }
  PyObject* type() const noexcept { return type_.get(); }
  PyObject* value() const noexcept { return value_.get(); }

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(type_.get());
    Py_VISIT(value_.get());
    Py_VISIT(tb_.get());
    return 0;
  }

 private:
  Ref type_, value_, tb_;
};

}  // namespace velm
