// Coder.encode and Coder.append_content: documents' display data written as
// the records of one segment, "[" record ("," record)* "]", into the coder's
// gzip write stream.
//
// Each record is serialised and turned into UTF-8 in full before anything is
// opened or written, so a record that fails leaves the segment as it was; in
// particular a failing first record opens no stream and writes no header, and
// the next record that succeeds opens the segment with "[".
#include <cstdint>
#include <string>

#include "common/cpython_internals.h"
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

// The host objects that the native writer stands in for, as they were when
// the module loaded: json.dumps (and json.JSONEncoder, which it calls) and
// gzip.GzipFile. While the module's `json` and `gzip` and those attributes
// are these, records are written natively; once one is replaced, the
// replacement is called as the plain method calls it. Whether they still
// are is known again cheaply from the version tags of the namespaces, which
// change with every assignment to them.

// The value of `name` in a module's namespace if it is a plain module,
// else null (no error set).
PyObject* module_entry(PyObject* mod, const char* name) {
  if (!PyModule_CheckExact(mod)) return nullptr;
  return PyDict_GetItemString(PyModule_GetDict(mod), name);
}

// Looks at the names again when a namespace has changed since the last look.
void refresh_names(ModuleState& st) {
  ModuleState::WriterNames& n = st.writer_names;
  PyObject* globals = st.module_dict.get();
  PyObject* json_dict = PyModule_GetDict(st.json.get());
  PyObject* gzip_dict = PyModule_GetDict(st.gzip.get());
  const uint64_t module_version = cpython::dict_version(globals);
  const uint64_t json_version = cpython::dict_version(json_dict);
  const uint64_t gzip_version = cpython::dict_version(gzip_dict);
  if (module_version == n.module_version && json_version == n.json_version && gzip_version == n.gzip_version)
    return;
  n.module_version = module_version;
  n.json_version = json_version;
  n.gzip_version = gzip_version;
  n.json_own = PyDict_GetItemString(globals, "json") == st.json.get() &&
               module_entry(st.json.get(), "dumps") == st.json_dumps.get() &&
               module_entry(st.json.get(), "JSONEncoder") == st.json_encoder_class.get();
  n.gzip_own = PyDict_GetItemString(globals, "gzip") == st.gzip.get() &&
               module_entry(st.gzip.get(), "GzipFile") == st.gzip_file_class.get();
}

bool own_json(ModuleState& st) {
  refresh_names(st);
  return st.writer_names.json_own;
}

bool own_gzip(ModuleState& st) {
  refresh_names(st);
  return st.writer_names.gzip_own;
}

int host_writer_names_ready(ModuleState& st) {
  PyObject* globals = st.module_dict.get();
  st.json = Ref::borrow(PyDict_GetItemString(globals, "json"));
  if (!st.json || !st.gzip || !PyModule_CheckExact(st.json.get()) || !PyModule_CheckExact(st.gzip.get())) {
    PyErr_SetString(PyExc_SystemError, "json and gzip must be imported before the writer is set up");
    return -1;
  }
  st.json_dumps = Ref::borrow(module_entry(st.json.get(), "dumps"));
  st.json_encoder_class = Ref::borrow(module_entry(st.json.get(), "JSONEncoder"));
  if (!st.gzip_file_class) st.gzip_file_class = Ref::borrow(module_entry(st.gzip.get(), "GzipFile"));
  if (!st.json_dumps || !st.json_encoder_class || !st.gzip_file_class) {
    PyErr_SetString(PyExc_SystemError, "json.dumps, json.JSONEncoder or gzip.GzipFile missing");
    return -1;
  }
  st.writer_names = ModuleState::WriterNames();
  return 0;
}

// json.dumps(data, ensure_ascii=False) with the `dumps` found in the module's
// `json` at the time of the call.
PyObject* call_dumps(PyObject* dumps, PyObject* data) {
  PyObject* args[] = {data, Py_False};
  Ref kwnames(Py_BuildValue("(s)", "ensure_ascii"));
  if (!kwnames) return nullptr;
  return PyObject_Vectorcall(dumps, args, 1, kwnames.get());
}

// gzip.GzipFile(mode="wb", fileobj=file_obj) with the module's `gzip` now.
PyObject* open_through_host(ModuleState& st, PyObject* file_obj) {
  PyObject* gzip = module_global(st, st.s_gzip.get());
  if (!gzip) return nullptr;
  Ref gzip_file(PyObject_GetAttr(gzip, st.s_GzipFile.get()));
  if (!gzip_file) return nullptr;
  Ref mode(PyUnicode_FromString("wb"));
  Ref kwnames(PyTuple_Pack(2, st.s_mode.get(), st.s_fileobj.get()));
  if (!mode || !kwnames) return nullptr;
  PyObject* args[] = {mode.get(), file_obj};
  return PyObject_Vectorcall(gzip_file.get(), args, 0, kwnames.get());
}

// The record written as the plain method writes it, from the `content` that
// a replaced json.dumps gave: self.write_io (opened by gzip.GzipFile when it
// is None) is given (lead + content).encode() through its `write`, and
// len(content) + 1 is the result.
PyObject* append_text(ModuleState& st, PyObject* self, PyObject* content, PyObject* file_obj) {
  Ref write_io(PyObject_GetAttr(self, st.s_write_io.get()));
  if (!write_io) return nullptr;
  const bool opening = write_io.get() == Py_None;
  if (opening) {
    Ref stream(own_gzip(st) ? gzip_writer_open(st, file_obj) : open_through_host(st, file_obj));
    if (!stream || PyObject_SetAttr(self, st.s_write_io.get(), stream.get()) < 0) return nullptr;
    write_io = Ref(PyObject_GetAttr(self, st.s_write_io.get()));
    if (!write_io) return nullptr;
  }
  Ref write_method(PyObject_GetAttr(write_io.get(), st.s_write.get()));
  if (!write_method) return nullptr;
  Ref lead(PyUnicode_FromString(opening ? "[" : ","));
  if (!lead) return nullptr;
  Ref piece(PyNumber_Add(lead.get(), content));
  if (!piece) return nullptr;
  Ref encoded(PyObject_CallMethod(piece.get(), "encode", nullptr));
  if (!encoded) return nullptr;
  Ref r(PyObject_CallOneArg(write_method.get(), encoded.get()));
  if (!r) return nullptr;
  Py_ssize_t len = PyObject_Size(content);
  if (len < 0) return nullptr;
  Ref n(PyLong_FromSsize_t(len));
  Ref one(PyLong_FromLong(1));
  if (!n || !one) return nullptr;
  return PyNumber_Add(n.get(), one.get());
}

// Writes `rec` through an object that is not one of our streams: its
// `write` is called with a bytes value.
int write_through(PyObject* write_method, const std::string& rec) {
  Ref piece(PyBytes_FromStringAndSize(rec.data(), static_cast<Py_ssize_t>(rec.size())));
  if (!piece) return -1;
  Ref r(PyObject_CallOneArg(write_method, piece.get()));
  return r ? 0 : -1;
}

// What append_one returns when the result is in `*big`: a size that only a
// replaced json.dumps can make (the length of whatever it returned, plus 1).
constexpr Py_ssize_t kResultObject = -2;

// append_content with a json.dumps that is not the host's own: every step
// as the plain method takes it.
Py_ssize_t append_plain(ModuleState& st, PyObject* self, PyObject* doc, PyObject* file_obj, Ref* big) {
  PyObject* json = module_global(st, st.s_json.get());
  if (!json) return -1;
  Ref dumps(PyObject_GetAttrString(json, "dumps"));
  if (!dumps) return -1;
  PyObject* call_args[] = {doc, Py_True};
  Ref data(PyObject_VectorcallMethod(st.s_get_display_data.get(), call_args, 1, st.kwnames_show_hidden.get()));
  if (!data) return -1;
  Ref content(call_dumps(dumps.get(), data.get()));
  if (!content) return -1;
  data = Ref();
  *big = Ref(append_text(st, self, content.get(), file_obj));
  return *big ? kResultObject : -1;
}

// append_content(doc, file_obj) on `self`, with `rec` as scratch. Returns the
// characters written (record text plus its leading "[" or ","), -1 with an
// exception set, or kResultObject with the result in `*big`.
Py_ssize_t append_one(ModuleState& st, PyObject* self, PyObject* doc, PyObject* file_obj, std::string& rec, Ref* big,
                      Ref* stream_used = nullptr) {
  {
    Ref runtime(PyDict_New());
    if (!runtime || PyObject_SetAttr(doc, st.s_runtime.get(), runtime.get()) < 0) return -1;
  }
  if (!own_json(st)) return append_plain(st, self, doc, file_obj, big);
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
  if (opening && !own_gzip(st)) {
    Ref stream(open_through_host(st, file_obj));
    if (!stream || PyObject_SetAttr(self, st.s_write_io.get(), stream.get()) < 0) return -1;
    write_io = Ref(PyObject_GetAttr(self, st.s_write_io.get()));
    if (!write_io) return -1;
    write_method = Ref(PyObject_GetAttr(write_io.get(), st.s_write.get()));
    if (!write_method) return -1;
  } else if (!opening && !is_gzip_writer(st, write_io.get())) {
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

  if (write_method) {
    if (write_through(write_method.get(), rec) < 0) return -1;
  } else if (opening) {
    Ref stream(gzip_writer_open(st, file_obj));
    if (!stream) return -1;
    if (PyObject_SetAttr(self, st.s_write_io.get(), stream.get()) < 0) return -1;
    if (stream_used) *stream_used = stream;
    if (gzip_writer_write(stream.get(), rec.data(), rec.size()) < 0) return -1;
  } else {
    if (stream_used) *stream_used = write_io;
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

// The native stream of an encode call, compressing beside the caller from
// the record that first reaches it to the end of the call, however it ends.
class PipelineScope {
 public:
  // Not noexcept: on an error return it may wait for the stream's thread
  // with the GIL released, and taking the GIL back may end this thread.
  ~PipelineScope() noexcept(false) {
    if (!stream_ || python_gone()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (gzip_writer_end_pipeline(stream_.get()) < 0) {
      if (t) PyErr_Clear();  // the first error is the one reported
      else PyErr_Fetch(&t, &v, &tb);
    }
    PyErr_Restore(t, v, tb);
  }
  void begin(Ref& stream) {
    if (stream_ || !stream) return;
    stream_ = stream;
    gzip_writer_begin_pipeline(stream_.get());
  }
  int end() {
    if (!stream_) return 0;
    Ref s = std::move(stream_);
    return gzip_writer_end_pipeline(s.get());
  }

 private:
  Ref stream_;
};

void trim(std::string& rec) {
  if (rec.capacity() > kKeepRecordCap) std::string().swap(rec);
}

}  // namespace

int encoding_ready(PyObject* module) {
  if (gzip_writer_type_ready(module) < 0) return -1;
  return host_writer_names_ready(module_state(module));
}

PyObject* coder_append_content(ModuleState& st, PyObject* const* args) {
  std::string rec;
  Ref big;
  Py_ssize_t n = append_one(st, args[0], args[1], args[2], rec, &big);
  if (n == kResultObject) return big.release();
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
  PipelineScope pipeline;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.get()); ++i) {
    PyObject* doc = PyList_GET_ITEM(kept.get(), i);
    Ref hold = Ref::borrow(doc);
    // self.append_content looked up as the interpreter looks up a method to
    // call: a function found on the class comes unbound, with no bound
    // method made.
    PyObject* found = nullptr;
    const int unbound = cpython::get_method(self, st.s_append_content.get(), &found);
    Ref method(found);
    if (!method) return nullptr;
    if (unbound ? is_native_impl(st, method.get(), coder_append_content) : is_own_append(st, method.get(), self)) {
      Ref big, used;
      Py_ssize_t n = append_one(st, self, doc, file_obj, rec, &big, &used);
      pipeline.begin(used);
      if (n == kResultObject) {
        if (size_counter.add(big.get()) < 0) return nullptr;
      } else if (n < 0 || size_counter.add(n) < 0) {
        return nullptr;
      }
      trim(rec);
    } else {
      PyObject* call_args[] = {self, doc, file_obj};
      Ref r(unbound ? PyObject_Vectorcall(method.get(), call_args, 3, nullptr)
                    : PyObject_Vectorcall(method.get(), call_args + 1, 2, nullptr));
      if (!r || size_counter.add(r.get()) < 0) return nullptr;
    }
  }

  if (pipeline.end() < 0) return nullptr;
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
