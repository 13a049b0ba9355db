// Coder.__init__: defaults and validation of the encoding and the format.
#include "coder/construction.h"

namespace velm {
namespace {

// Replaces a false setting by the class default read through the instance.
Ref setting_or_default(PyObject* self, PyObject* value, PyObject* default_attr) {
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return Ref();
  if (truth) return Ref::borrow(value);
  return Ref(PyObject_GetAttr(self, default_attr));
}

// Raises TypeError("<what> <value> is not supported by <class name>") unless
// `value` is in the supported list read through the instance.
int check_supported(const ModuleState& st, PyObject* self, PyObject* value, PyObject* supported_attr, const char* what) {
  Ref supported(PyObject_GetAttr(self, supported_attr));
  if (!supported) return -1;
  int found = PySequence_Contains(supported.get(), value);
  if (found < 0) return -1;
  if (found) return 0;
  Ref value_text(PyObject_Format(value, st.empty_str.get()));
  if (!value_text) return -1;
  Ref cls(PyObject_GetAttr(self, st.s_dunder_class.get()));
  if (!cls) return -1;
  Ref cls_name(PyObject_GetAttr(cls.get(), st.s_dunder_name.get()));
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
  Ref data_encode = setting_or_default(self, args[2], st.s_default_encode.get());
  if (!data_encode) return nullptr;
  Ref data_format = setting_or_default(self, args[3], st.s_default_format.get());
  if (!data_format) return nullptr;
  if (check_supported(st, self, data_encode.get(), st.s_supported_encodes.get(), "Encode") < 0) return nullptr;
  if (check_supported(st, self, data_format.get(), st.s_supported_formats.get(), "Format") < 0) return nullptr;
  Ref error_log(PyList_New(0));
  if (!error_log) return nullptr;
  if (PyObject_SetAttr(self, st.s_doc_class.get(), doc_class) < 0 ||
      PyObject_SetAttr(self, st.s_data_encode.get(), data_encode.get()) < 0 ||
      PyObject_SetAttr(self, st.s_data_format.get(), data_format.get()) < 0 ||
      PyObject_SetAttr(self, st.s_write_io.get(), Py_None) < 0 ||
      PyObject_SetAttr(self, st.s_error_log.get(), error_log.get()) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

}  // namespace velm
