// Coder.__init__: defaults and validation of the encoding and the format.
#include "coder/methods.h"

namespace velm {
namespace {

// Replaces a false setting by the class default read through the instance.
Ref setting_or_default(PyObject* self, PyObject* value, const char* default_attr) {
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return Ref();
  if (truth) return Ref::borrow(value);
  return Ref(PyObject_GetAttrString(self, default_attr));
}

// Raises TypeError("<what> <value> is not supported by <class name>") unless
// `value` is in the supported list read through the instance.
int check_supported(const ModuleState& st, PyObject* self, PyObject* value, const char* supported_attr, const char* what) {
  Ref supported(PyObject_GetAttrString(self, supported_attr));
  if (!supported) return -1;
  int found = PySequence_Contains(supported.get(), value);
  if (found < 0) return -1;
  if (found) return 0;
  Ref value_text(PyObject_Format(value, st.empty_str.get()));
  if (!value_text) return -1;
  Ref cls(PyObject_GetAttrString(self, "__class__"));
  if (!cls) return -1;
  Ref cls_name(PyObject_GetAttrString(cls.get(), "__name__"));
  if (!cls_name) return -1;
  Ref name_text(PyObject_Format(cls_name.get(), st.empty_str.get()));
  if (!name_text) return -1;
  PyErr_Format(PyExc_TypeError, "%s %U is not supported by %U", what, value_text.get(), name_text.get());
  return -1;
}

}  // namespace

PyObject* coder_init(ModuleState& st, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* doc_class = args[1];
  Ref data_encode = setting_or_default(self, args[2], "default_encode");
  if (!data_encode) return nullptr;
  Ref data_format = setting_or_default(self, args[3], "default_format");
  if (!data_format) return nullptr;
  if (check_supported(st, self, data_encode.get(), "supported_encodes", "Encode") < 0) return nullptr;
  if (check_supported(st, self, data_format.get(), "supported_formats", "Format") < 0) return nullptr;
  Ref error_log(PyList_New(0));
  if (!error_log) return nullptr;
  if (PyObject_SetAttrString(self, "doc_class", doc_class) < 0 ||
      PyObject_SetAttrString(self, "data_encode", data_encode.get()) < 0 ||
      PyObject_SetAttrString(self, "data_format", data_format.get()) < 0 ||
      PyObject_SetAttr(self, st.s_write_io.get(), Py_None) < 0 ||
      PyObject_SetAttr(self, st.s_error_log.get(), error_log.get()) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

}  // namespace velm
