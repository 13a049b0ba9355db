// One call at a time on an object that threads share, the way the host's
// buffered readers and zlib objects have it: a call takes the object's lock
// without waiting when it is free, else waits for it with the GIL released
// (the holder may be running without the GIL); a call made from inside a
// call on the same thread (a file object's read or write that comes back to
// the object) is refused with RuntimeError instead of deadlocking.
//
// Plain data (zero is "no lock yet"), so that it can sit in a Python
// object's struct as well as in a C++ class; its owner calls init() before
// the first call and dispose() when it is done with it.
#pragma once
#include <Python.h>
#include <pythread.h>

namespace velm {

struct CallLock {
  PyThread_type_lock lock = nullptr;
  unsigned long owner = 0;  // thread inside a call, 0 when none; read and set with the GIL

  // 0, or -1 with MemoryError.
  int init() {
    lock = PyThread_allocate_lock();
    if (!lock) {
      PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
      return -1;
    }
    return 0;
  }

  void dispose() {
    if (lock) PyThread_free_lock(lock);
    lock = nullptr;
  }

  // Enters a call, with the GIL held: 0, or -1 with RuntimeError(`reentrant`)
  // when this thread is inside a call already.
  int enter(const char* reentrant) {
    const unsigned long me = PyThread_get_thread_ident();
    if (owner == me) {
      PyErr_SetString(PyExc_RuntimeError, reentrant);
      return -1;
    }
    if (!PyThread_acquire_lock(lock, 0)) {
      Py_BEGIN_ALLOW_THREADS
      PyThread_acquire_lock(lock, 1);
      Py_END_ALLOW_THREADS
    }
    owner = me;
    return 0;
  }

  // Leaves the call entered; touches no Python object.
  void leave() {
    owner = 0;
    PyThread_release_lock(lock);
  }

  // Leaves at the end of a scope, after a successful enter().
  struct Held {
    CallLock& held;
    ~Held() { held.leave(); }
  };
};

}  // namespace velm
