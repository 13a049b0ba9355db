// Placeholder writer through the host's json.dumps; replaced by the native one.
#include "encoding/json_writer.h"

namespace velm {

static PyObject* g_dumps;
static PyObject* g_kwnames;

int json_writer_ready() {
  Ref json(PyImport_ImportModule("json"));
  if (!json) return -1;
  g_dumps = PyObject_GetAttrString(json.get(), "dumps");
  g_kwnames = Py_BuildValue("(s)", "ensure_ascii");
  return g_dumps && g_kwnames ? 0 : -1;
}

JsonStatus write_json(PyObject* value, std::string& out, Py_ssize_t* chars) {
  PyObject* args[] = {value, Py_False};
  Ref text(PyObject_Vectorcall(g_dumps, args, 1, g_kwnames));
  if (!text) return JsonStatus::kError;
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (!p) {
    PyErr_Clear();
    return JsonStatus::kNotUtf8;
  }
  out.append(p, n);
  *chars += PyUnicode_GET_LENGTH(text.get());
  return JsonStatus::kOk;
}

}  // namespace velm
