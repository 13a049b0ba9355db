// The record text writer: JSON text exactly as the host's
// json.dumps(value, ensure_ascii=False) writes it, rendered straight to UTF-8.
#pragma once
#include <string>

#include "common/module_state.h"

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
//
// The text is json.dumps(value, ensure_ascii=False) of the host, byte for
// byte, and what the host refuses fails with the host's exception. A lone
// surrogate gives kNotUtf8 only when the whole value could be written;
// otherwise the host's serialisation error wins, as json.dumps would raise it
// before any encoding. Recursion levels are taken as a json.dumps call made
// at this point would take them: its own Python frames and calls first, then
// one level per open container, so RecursionError comes at the host's depth
// and with its message. Containers are kept on an explicit stack, so a
// raised recursion limit never deepens the C stack. Python code run by the
// value (items() of a dict subclass, __iter__ of a list subclass, __class__
// of a refused object) may call write_json again.
// `st` keeps the writer's container stack between calls.
JsonStatus write_json(ModuleState& st, PyObject* value, std::string& out, Py_ssize_t* chars);

}  // namespace velm
