// The translation of C++ exceptions into Python exceptions at the boundary.
#include "common/errors.h"

#include <exception>
#include <new>

namespace velm {

void set_error_from_cxx() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

}  // namespace velm
