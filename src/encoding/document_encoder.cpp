// Coder.encode and Coder.append_content: documents' display data written as
// the records of one segment, "[" record ("," record)* "]", into the coder's
// gzip write stream.
//
// Each record is serialised and turned into UTF-8 in full before anything is
// opened or written, so a record that fails leaves the segment as it was; in
// particular a failing first record opens no stream and writes no header, and
// the next record that succeeds opens the segment with "[".
#include <string>

#include "common/native_function.h"
#include "encoding/encoding.h"
#include "encoding/gzip_writer.h"
#include "encoding/json_writer.h"

namespace velm {
namespace {

// Scratch buffers larger than this are given back after a record.
constexpr size_t kKeepRecordCap = 1024 * 1024;

// The host's own error for a record text that UTF-8 cannot carry: the text
// is built again through json.dumps and encoded with str.encode(), so the
// exception's object and positions are those of the whole piece, leading
// "[" or "," included. Should the encoding succeed after all, its bytes
// replace `rec`. Returns 0 with `rec` set, or -1 with the error set.
int encode_through_host(ModuleState& st, PyObject* data, char lead, std::string& rec, Py_ssize_t* chars) {
  PyObject* json = module_global(st, st.s_json.get());
  if (!json) return -1;
  Ref dumps(PyObject_GetAttrString(json, "dumps"));
  if (!dumps) return -1;
  Ref kwnames(Py_BuildValue("(s)", "ensure_ascii"));
  if (!kwnames) return -1;
  PyObject* args[] = {data, Py_False};
  Ref text(PyObject_Vectorcall(dumps.get(), args, 1, kwnames.get()));
  if (!text) return -1;
  Ref lead_str(PyUnicode_FromStringAndSize(&lead, 1));
  if (!lead_str) return -1;
  Ref piece(PyUnicode_Concat(lead_str.get(), text.get()));
  if (!piece) return -1;
  Ref encoded(PyObject_CallMethod(piece.get(), "encode", nullptr));
  if (!encoded) return -1;
  if (!PyBytes_Check(encoded.get())) {
    PyErr_SetString(PyExc_TypeError, "encode() did not return bytes");
    return -1;
  }
  if (!PyUnicode_Check(text.get())) {
    PyErr_SetString(PyExc_TypeError, "json.dumps() did not return str");
    return -1;
  }
  rec.assign(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
  *chars = PyUnicode_GET_LENGTH(text.get());
  return 0;
}

// Writes `rec` through an object that is not one of our streams: its
// `write` is called with a bytes value.
int write_through(PyObject* write_method, const std::string& rec) {
  Ref piece(PyBytes_FromStringAndSize(rec.data(), static_cast<Py_ssize_t>(rec.size())));
  if (!piece) return -1;
  Ref r(PyObject_CallOneArg(write_method, piece.get()));
  return r ? 0 : -1;
}

// append_content(doc, file_obj) on `self`, with `rec` as scratch. Returns the
// characters written (record text plus its leading "[" or ","), or -1 with an
// exception set.
Py_ssize_t append_one(ModuleState& st, PyObject* self, PyObject* doc, PyObject* file_obj, std::string& rec) {
  {
    Ref runtime(PyDict_New());
    if (!runtime || PyObject_SetAttr(doc, st.s_runtime.get(), runtime.get()) < 0) return -1;
  }
  PyObject* call_args[] = {doc, Py_True};
  Ref data(PyObject_VectorcallMethod(st.s_get_display_data.get(), call_args, 1, st.kwnames_show_hidden.get()));
  if (!data) return -1;

  // rec[0] is the leading character, known once write_io has been read.
  rec.assign(1, '\0');
  Py_ssize_t chars = 0;
  JsonStatus status = write_json(st, data.get(), rec, &chars);
  if (status == JsonStatus::kError) return -1;

  Ref write_io(PyObject_GetAttr(self, st.s_write_io.get()));
  if (!write_io) return -1;
  const bool opening = write_io.get() == Py_None;
  const char lead = opening ? '[' : ',';

  // A stream of another kind is written through its `write`, looked up
  // before the record's bytes are made, as the host's expression does.
  Ref write_method;
  if (!opening && !is_gzip_writer(st, write_io.get())) {
    write_method = Ref(PyObject_GetAttr(write_io.get(), st.s_write.get()));
    if (!write_method) return -1;
  }

  if (status == JsonStatus::kNotUtf8) {
    chars = 0;
    if (encode_through_host(st, data.get(), lead, rec, &chars) < 0) return -1;
  } else {
    rec[0] = lead;
  }
  data = Ref();

  if (opening) {
    Ref stream(gzip_writer_open(st, file_obj));
    if (!stream) return -1;
    if (PyObject_SetAttr(self, st.s_write_io.get(), stream.get()) < 0) return -1;
    if (gzip_writer_write(stream.get(), rec.data(), rec.size()) < 0) return -1;
  } else if (write_method) {
    if (write_through(write_method.get(), rec) < 0) return -1;
  } else {
    if (gzip_writer_write(write_io.get(), rec.data(), rec.size()) < 0) return -1;
  }
  return chars + 1;
}

// True when `method` is this module's append_content bound to `self`, so
// that encode may run it directly.
bool is_own_append(const ModuleState& st, PyObject* method, PyObject* self) {
  return PyMethod_Check(method) && PyMethod_GET_SELF(method) == self &&
         is_native_impl(st, method, coder_append_content);
}

// encode's size_counter: a machine integer while every term is one, the
// host's addition from the first term that is not.
class SizeCounter {
 public:
  int add(Py_ssize_t k) {
    if (!obj_) {
      Py_ssize_t sum;
      if (!__builtin_add_overflow(n_, k, &sum)) {
        n_ = sum;
        return 0;
      }
    }
    Ref term(PyLong_FromSsize_t(k));
    return term ? add(term.get()) : -1;
  }
  int add(PyObject* term) {
    if (!obj_) {
      if (PyLong_CheckExact(term)) {
        int overflow = 0;
        Py_ssize_t k = PyLong_AsLongAndOverflow(term, &overflow);
        Py_ssize_t sum;
        if (!overflow && !(k == -1 && PyErr_Occurred()) && !__builtin_add_overflow(n_, k, &sum)) {
          n_ = sum;
          return 0;
        }
        PyErr_Clear();
      }
      obj_ = Ref(PyLong_FromSsize_t(n_));
      if (!obj_) return -1;
    }
    obj_ = Ref(PyNumber_InPlaceAdd(obj_.get(), term));
    return obj_ ? 0 : -1;
  }
  PyObject* result() const { return obj_ ? obj_.new_ref() : PyLong_FromSsize_t(n_); }

 private:
  Py_ssize_t n_ = 0;
  Ref obj_;
};

void trim(std::string& rec) {
  if (rec.capacity() > kKeepRecordCap) std::string().swap(rec);
}

}  // namespace

int encoding_ready(PyObject* module) { return gzip_writer_type_ready(module); }

PyObject* coder_append_content(ModuleState& st, PyObject* const* args) {
  std::string rec;
  Py_ssize_t n = append_one(st, args[0], args[1], args[2], rec);
  if (n < 0) return nullptr;
  return PyLong_FromSsize_t(n);
}

PyObject* coder_encode(ModuleState& st, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* doc_list = args[1];
  PyObject* file_obj = args[2];

  // The kept items, all of them gathered before anything is written.
  Ref kept(PyList_New(0));
  if (!kept) return nullptr;
  {
    Ref it(PyObject_GetIter(doc_list));
    if (!it) return nullptr;
    for (;;) {
      Ref item(PyIter_Next(it.get()));
      if (!item) {
        if (PyErr_Occurred()) return nullptr;
        break;
      }
      int truth = PyObject_IsTrue(item.get());
      if (truth < 0) return nullptr;
      if (truth && PyList_Append(kept.get(), item.get()) < 0) return nullptr;
    }
  }

  SizeCounter size_counter;
  std::string rec;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.get()); ++i) {
    PyObject* doc = PyList_GET_ITEM(kept.get(), i);
    Ref hold = Ref::borrow(doc);
    Ref method(PyObject_GetAttr(self, st.s_append_content.get()));
    if (!method) return nullptr;
    if (is_own_append(st, method.get(), self)) {
      Py_ssize_t n = append_one(st, self, doc, file_obj, rec);
      if (n < 0 || size_counter.add(n) < 0) return nullptr;
      trim(rec);
    } else {
      PyObject* call_args[] = {doc, file_obj};
      Ref r(PyObject_Vectorcall(method.get(), call_args, 2, nullptr));
      if (!r || size_counter.add(r.get()) < 0) return nullptr;
    }
  }

  Ref write_io(PyObject_GetAttr(self, st.s_write_io.get()));
  if (!write_io) return nullptr;
  int truth = PyObject_IsTrue(write_io.get());
  if (truth < 0) return nullptr;
  if (truth) {
    if (is_gzip_writer(st, write_io.get())) {
      if (gzip_writer_write(write_io.get(), "]", 1) < 0) return nullptr;
    } else {
      Ref bracket(PyBytes_FromStringAndSize("]", 1));
      if (!bracket) return nullptr;
      Ref r(PyObject_CallMethodOneArg(write_io.get(), st.s_write.get(), bracket.get()));
      if (!r) return nullptr;
    }
    write_io = Ref(PyObject_GetAttr(self, st.s_write_io.get()));
    if (!write_io) return nullptr;
    if (is_gzip_writer(st, write_io.get())) {
      if (gzip_writer_close(write_io.get()) < 0) return nullptr;
    } else {
      Ref r(PyObject_CallMethodNoArgs(write_io.get(), st.s_close.get()));
      if (!r) return nullptr;
    }
    if (size_counter.add(1) < 0) return nullptr;
  }
  return size_counter.result();
}

}  // namespace velm
