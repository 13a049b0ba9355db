// A native generator object: the state machine of a reading method, driven
// through the same protocol as a host generator (__next__, send, throw,
// close), including its "generator already executing" guard.
//
// This reproduces the host's generator objects call for call; the tests that
// guard it are tests/test_generator_protocol.py and tests/test_coder_surface.py.
#pragma once
#include <memory>

#include "common/module_state.h"

namespace velm {

class GeneratorBody {
 public:
  virtual ~GeneratorBody() = default;
  // Produces the next value as a new reference. Returns null with no
  // exception set when the generator has finished normally.
  virtual PyObject* next() = 0;
  // Reports the Python objects the body holds, for the cycle collector.
  virtual int traverse(visitproc visit, void* arg) = 0;
};

// Wraps `body` in a generator object of the module of `st`; `qualname` is
// the owning method's. The generator's type keeps that module alive while
// the body lives, so the body may hold on to `st`.
PyObject* make_generator(ModuleState& st, std::unique_ptr<GeneratorBody> body, const char* name,
                         const char* qualname);

// Makes the generator type of the module `module` (into its state).
int native_generator_type_ready(PyObject* module);

}  // namespace velm
