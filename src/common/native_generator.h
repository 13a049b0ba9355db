// A native generator object: the state machine of a reading method, driven
// through the same protocol as a host generator (__next__, send, throw,
// close), including its "generator already executing" guard.
#pragma once
#include <memory>

#include "common/ref.h"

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

// Wraps `body` in a generator object; `qualname` is the owning method's.
PyObject* make_generator(std::unique_ptr<GeneratorBody> body, const char* name, const char* qualname);

int native_generator_ready();

}  // namespace velm
