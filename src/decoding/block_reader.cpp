// Coder.io_to_utf8 and the byte source over a caller's file object.
#include "decoding/block_reader.h"

#include "common/native_generator.h"
#include "decoding/decoding.h"
#include "decoding/utf8.h"

namespace velm {
namespace {

class PythonSource : public ByteSource {
 public:
  PythonSource(const ModuleState& st, PyObject* f) : st_(st), f_(Ref::borrow(f)) {}

  int seek_first() override {
    Ref one(PyLong_FromLong(1));
    if (!one) return -1;
    Ref r(PyObject_CallMethodOneArg(f_.get(), st_.s_seek.get(), one.get()));
    return r ? 0 : -1;
  }

  Py_ssize_t read(size_t n, std::string& out) override {
    Ref size(PyLong_FromSize_t(n));
    if (!size) return -1;
    Ref chunk(PyObject_CallMethodOneArg(f_.get(), st_.s_read.get(), size.get()));
    if (!chunk) return -1;
    if (PyBytes_CheckExact(chunk.get())) {
      Py_ssize_t len = PyBytes_GET_SIZE(chunk.get());
      out.append(PyBytes_AS_STRING(chunk.get()), len);
      return len;
    }
    if (PyObject_CheckBuffer(chunk.get())) {
      Py_buffer view;
      if (PyObject_GetBuffer(chunk.get(), &view, PyBUF_SIMPLE) < 0) return -1;
      out.append(static_cast<const char*>(view.buf), view.len);
      Py_ssize_t len = view.len;
      PyBuffer_Release(&view);
      return len;
    }
    // Not something bytes can be extended with: the host's own TypeError.
    Ref empty(PyBytes_FromStringAndSize(nullptr, 0));
    Ref sum(empty ? PyNumber_InPlaceAdd(empty.get(), chunk.get()) : nullptr);
    if (sum)
      PyErr_Format(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(chunk.get())->tp_name);
    return -1;
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(f_.get());
    return 0;
  }

 private:
  const ModuleState& st_;
  Ref f_;
};

// Raises the host's UnicodeDecodeError for bytes that do not decode.
void raise_decode_error(const char* raw, size_t n) {
  Ref text(PyUnicode_DecodeUTF8(raw, static_cast<Py_ssize_t>(n), nullptr));
  if (text) PyErr_SetString(PyExc_SystemError, "undecodable bytes decoded");
}

// The UnicodeDecodeError for bytes that can never decode, unless the source
// finds that its input is damaged: then its own error, raised while the
// decoding error was being handled (its __context__).
void raise_invalid(ByteSource& src, const char* raw, size_t n) {
  raise_decode_error(raw, n);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Ref t(type), v(value), b(tb);
  if (src.read_on_for_damage() < 0) {
    PyObject *type2, *value2, *tb2;
    PyErr_Fetch(&type2, &value2, &tb2);
    PyErr_NormalizeException(&type2, &value2, &tb2);
    if (value2 && value2 != v.get()) PyException_SetContext(value2, v.release());
    PyErr_Restore(type2, value2, tb2);
    return;
  }
  PyErr_Restore(t.release(), v.release(), b.release());
}

class BlockReader : public GeneratorBody {
 public:
  BlockReader(const ModuleState& st, PyObject* file_obj)
      : file_obj_(Ref::borrow(file_obj)), src_(python_source(st, file_obj)) {}

  PyObject* next() override {
    if (done_) return nullptr;
    size_t chars;
    raw_.clear();
    int r = read_block_text(*src_, raw_, &chars);
    if (r < 0) return nullptr;
    if (r == 0) {
      done_ = true;
      Py_RETURN_NONE;
    }
    return PyUnicode_DecodeUTF8(raw_.data(), static_cast<Py_ssize_t>(raw_.size()), nullptr);
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(file_obj_.get());
    return 0;
  }

 private:
  Ref file_obj_;
  std::unique_ptr<ByteSource> src_;
  std::string raw_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> python_source(const ModuleState& st, PyObject* file_obj) {
  return std::make_unique<PythonSource>(st, file_obj);
}

int read_block_text(ByteSource& src, std::string& out, size_t* chars) {
  const size_t base = out.size();
  size_t checked = base;  // out[base:checked] is known to be whole characters
  size_t chars_before = 0;
  for (;;) {
    Py_ssize_t n = src.read(kBlockSize, out);
    if (n < 0) {
      out.resize(base);
      return -1;
    }
    if (out.size() == base) return 0;
    if (n == 0) {
      // The input ended inside a character.
      raise_decode_error(out.data() + base, out.size() - base);
      out.resize(base);
      return -1;
    }
    size_t tail_chars = 0;
    if (checked + static_cast<size_t>(n) == out.size() && src.last_read_is_text(&tail_chars)) {
      *chars = chars_before + tail_chars;
      return 1;
    }
    // Only the bytes from the last whole-character boundary need checking.
    utf8::Check c = utf8::validate(out.data() + checked, out.size() - checked, &tail_chars);
    if (c == utf8::Check::kValid) {
      *chars = chars_before + tail_chars;
      return 1;
    }
    if (c == utf8::Check::kInvalid) {
      raise_invalid(src, out.data() + base, out.size() - base);
      out.resize(base);
      return -1;
    }
    // Truncated: remember the boundary before the cut character, read on.
    size_t cut = out.size();
    while (cut > checked && (static_cast<unsigned char>(out[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut > checked) --cut;  // the lead byte of the cut character
    size_t head_chars = 0;
    utf8::validate(out.data() + checked, cut - checked, &head_chars);
    chars_before += head_chars;
    checked = cut;
  }
}

PyObject* coder_io_to_utf8(ModuleState& st, PyObject* const* args) {
  return make_generator(st, std::make_unique<BlockReader>(st, args[1]), "io_to_utf8", "Coder.io_to_utf8");
}

}  // namespace velm
