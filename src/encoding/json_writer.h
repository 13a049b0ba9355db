// The record text writer: JSON text exactly as the host's
// json.dumps(value, ensure_ascii=False) writes it, rendered straight to UTF-8.
#pragma once
#include <string>

#include "common/ref.h"

namespace velm {

enum class JsonStatus {
  kOk,       // text appended
  kError,    // a Python exception is set: the host encoder's type and message
  kNotUtf8,  // the text holds a lone surrogate, which UTF-8 cannot carry; no exception set
};

// Appends the UTF-8 bytes of the JSON text of `value` to `out` and adds the
// number of characters (code points) of that text to `*chars`.
// On kError and kNotUtf8 `out` may hold part of the text: the caller
// truncates it back to its length before the call.
JsonStatus write_json(PyObject* value, std::string& out, Py_ssize_t* chars);

int json_writer_ready();

}  // namespace velm
