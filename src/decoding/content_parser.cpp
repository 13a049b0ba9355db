// Coder.parse_content: documents from the caller's gzip-compressed content.
#include "common/attr_cache.h"
#include "common/cpython_internals.h"
#include "common/dict_template.h"
#include "common/native_function.h"
#include "common/native_generator.h"
#include "decoding/decoding.h"
#include "decoding/gzip_reader.h"
#include "decoding/json_scanner.h"
#include "decoding/member_reader.h"
#include "decoding/record_parser.h"
#include "decoding/source_stream.h"

namespace velm {
namespace {

class ContentParser : public GeneratorBody {
 public:
  ContentParser(ModuleState& st, PyObject* self, PyObject* file_obj)
      : st_(st), self_(Ref::borrow(self)), file_obj_(Ref::borrow(file_obj)) {}
  // Over the text of one segment, read natively.
  ContentParser(ModuleState& st, PyObject* self, std::unique_ptr<ByteSource> segment)
      : st_(st), self_(Ref::borrow(self)), segment_(std::move(segment)) {}

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(self_.get());
    Py_VISIT(file_obj_.get());
    Py_VISIT(records_.get());
    Py_VISIT(members_.names.get());
    for (auto& v : members_.values) Py_VISIT(v.get());
    if (int rc = templates_.traverse(visit, arg)) return rc;
    if (native_) return native_->traverse(visit, arg);
    if (segment_) return segment_->traverse(visit, arg);
    return 0;
  }

  PyObject* next() override {
    PyThreadState* ts = PyThreadState_Get();
    if (!enter_generator_frame(ts)) return nullptr;
    PyObject* doc = step(ts);
    leave_generator_frame(ts);
    return doc;
  }

 private:
  PyObject* step(PyThreadState* ts) {
    if (!started_) {
      started_ = true;
      if (start() < 0) return nullptr;
    }
    if (!native_ && !records_) return nullptr;
    Ref record;
    if (native_) {
      // A record that is an object may come as its members, passed on as
      // keyword arguments without a dict of their own.
      if (native_->next_record(&record, &members_, ts) <= 0) return nullptr;
    } else {
      record = Ref(PyIter_Next(records_.get()));
      if (!record) return nullptr;
    }
    PyObject* doc = nullptr;
    Ref doc_class(doc_class_.get(self_.get(), st_.s_doc_class.get()));
    Ref from_display(doc_class ? from_display_.get(doc_class.get(), st_.s_from_display.get()) : nullptr);
    if (from_display) {
      doc = record ? call_with_mapping(from_display.get(), record.get()) : call_with_members(from_display.get());
      if (native_) {
        if (doc)
          native_->retrack_record();
        else
          native_->forget_record();
      }
    }
    members_.names = Ref();
    // Emptied in place: the next record of as many members reuses the room.
    for (auto& v : members_.values) v = Ref();
    return doc;
  }

  // Opens the gzip reader and starts the record parser; with the coder's
  // own reading methods both run natively.
  int start() {
    if (segment_) {
      native_ = make_record_parser(st_, self_.get(), nullptr, std::move(segment_));
      return 0;
    }
    int truth = PyObject_IsTrue(file_obj_.get());
    if (truth <= 0) return truth;
    PyObject* gzip = module_global(st_, st_.s_gzip.get());
    if (!gzip) return -1;
    Ref to_record(PyObject_GetAttr(self_.get(), st_.s_io_to_record.get()));
    if (!to_record) return -1;
    Ref to_utf8(PyObject_GetAttr(self_.get(), st_.s_io_to_utf8.get()));
    if (!to_utf8) return -1;
    Ref gzip_file(PyObject_GetAttr(gzip, st_.s_GzipFile.get()));
    if (!gzip_file) return -1;
    if (gzip == st_.gzip.get() && gzip_file.get() == st_.gzip_file_class.get() &&
        is_native_impl(st_, to_record.get(), coder_io_to_record) && is_native_impl(st_, to_utf8.get(), coder_io_to_utf8)) {
      std::unique_ptr<ByteSource> src = open_gzip_source(st_, file_obj_.get());
      if (!src) return -1;
      native_ = make_record_parser(st_, self_.get(), nullptr, std::move(src));
      return 0;
    }
    Ref kwargs(Py_BuildValue("{s:O,s:s}", "fileobj", file_obj_.get(), "mode", "rb"));
    if (!kwargs) return -1;
    Ref read_io(PyObject_Call(gzip_file.get(), st_.empty_tuple.get(), kwargs.get()));
    if (!read_io) return -1;
    Ref gen(PyObject_CallOneArg(to_record.get(), read_io.get()));
    if (!gen) return -1;
    records_ = Ref(PyObject_GetIter(gen.get()));
    return records_ ? 0 : -1;
  }

  // from_display(**record) for a record held as its members: the call that
  // the interpreter makes of a dict whose keys are all str.
  PyObject* call_with_members(PyObject* fn) {
    const size_t n = members_.values.size();
    if (fn == reinterpret_cast<PyObject*>(&PyDict_Type)) return members_dict();
    if (!PyVectorcall_Function(fn)) {
      Ref kwargs(cpython::new_presized_dict(static_cast<Py_ssize_t>(n)));
      if (!kwargs) return nullptr;
      for (size_t i = 0; i < n; ++i)
        if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(members_.names.get(), i), members_.values[i].get()) < 0)
          return nullptr;
      return PyObject_Call(fn, st_.empty_tuple.get(), kwargs.get());
    }
    // One free place in front of the arguments, for the callee's use.
    args_.resize(n + 1);
    args_[0] = nullptr;
    for (size_t i = 0; i < n; ++i) args_[i + 1] = members_.values[i].get();
    return PyObject_Vectorcall(fn, args_.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, members_.names.get());
  }

  // dict(**members): dict's own vectorcall inserts the members one by one
  // into an empty dict; for keys met again, a template's copy is that dict.
  PyObject* members_dict() {
    PyObject* d = nullptr;
    int made = templates_.make(
        members_.names.get(), [this](size_t i) { return members_.values[i].release(); }, &d);
    if (made) return d;
    args_.resize(members_.values.size());
    for (size_t i = 0; i < args_.size(); ++i) args_[i] = members_.values[i].get();
    return inserted(members_.names.get(), args_.data());
  }

  // A new dict of names[i] -> values[i], inserted in order.
  static PyObject* inserted(PyObject* names, PyObject* const* values) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
      if (PyDict_SetItem(d.get(), PyTuple_GET_ITEM(names, i), values[i]) < 0) return nullptr;
    return d.release();
  }

  // from_display(**record), with the interpreter's rules for ** unpacking.
  PyObject* call_with_mapping(PyObject* fn, PyObject* record) {
    if (PyDict_CheckExact(record)) return PyObject_Call(fn, st_.empty_tuple.get(), record);
    Ref kwargs(PyDict_New());
    if (!kwargs) return nullptr;
    if (PyDict_Merge(kwargs.get(), record, 1) < 0) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        int has_keys = PyObject_HasAttr(record, st_.s_keys.get());
        if (!has_keys) {
          PyErr_Clear();
          Ref fname(cpython::function_str(fn));
          if (fname)
            PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", fname.get(),
                         Py_TYPE(record)->tp_name);
        }
      }
      return nullptr;
    }
    return PyObject_Call(fn, st_.empty_tuple.get(), kwargs.get());
  }

  ModuleState& st_;
  Ref self_;
  Ref file_obj_;
  Ref records_;
  std::unique_ptr<ByteSource> segment_;  // until the record parser takes it
  std::unique_ptr<RecordReader> native_;
  ObjectMembers members_;
  AttrCache doc_class_;     // self.doc_class
  AttrCache from_display_;  // self.doc_class.from_display
  DictTemplates templates_{inserted};  // of the records made by dict
  std::vector<PyObject*> args_;  // borrowed from members_ during a call
  bool started_ = false;
};

}  // namespace

PyObject* coder_parse_content(ModuleState& st, PyObject* const* args) {
  return make_generator(st, std::make_unique<ContentParser>(st, args[0], args[1]), "parse_content",
                        "Coder.parse_content");
}

PyObject* make_segment_parser(ModuleState& st, PyObject* coder, std::unique_ptr<ByteSource> src) {
  return make_generator(st, std::make_unique<ContentParser>(st, coder, std::move(src)), "parse_content",
                        "Coder.parse_content");
}

int decoding_ready(PyObject* module) {
  ModuleState& st = module_state(module);
  if (source_stream_type_ready(module) < 0 || member_reader_type_ready(module) < 0) return -1;
  st.gzip_file_class = Ref(PyObject_GetAttrString(st.gzip.get(), "GzipFile"));
  if (!st.gzip_file_class) return -1;
  Ref json_decoder(PyImport_ImportModule("json.decoder"));
  if (!json_decoder) return -1;
  if (record_parser_ready(module, json_decoder.get()) < 0 || json_scanner_ready(module, json_decoder.get()) < 0 ||
      gzip_reader_ready(module) < 0)
    return -1;
  return 0;
}

}  // namespace velm
