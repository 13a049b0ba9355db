/*
 * Reading that yields nothing: decoding_ready reports success without setting anything up, and
 * each of the three Coder reading methods returns a generator whose every next() raises
 * NotImplementedError, so calls fail only once iterated.
 */
#include "coder/methods.h"
#include "common/native_generator.h"

namespace velm {

int decoding_ready() { return 0; }

namespace {
class Pending : public GeneratorBody {
 public:
  PyObject* next() override {
    PyErr_SetString(PyExc_NotImplementedError, "reading");
    return nullptr;
  }
  // Holds no Python objects, so the collector has nothing to visit.
  int traverse(visitproc, void*) override { return 0; }
};
}  // namespace

PyObject* coder_parse_content(PyObject* const*) {
  return make_generator(std::make_unique<Pending>(), "parse_content", "Coder.parse_content");
}
PyObject* coder_io_to_utf8(PyObject* const*) {
  return make_generator(std::make_unique<Pending>(), "io_to_utf8", "Coder.io_to_utf8");
}
PyObject* coder_io_to_record(PyObject* const*) {
  return make_generator(std::make_unique<Pending>(), "io_to_record", "Coder.io_to_record");
}

}  // namespace velm
