// The gzip reader's padded input (see gzip_padded_input.h).
#include "decoding/gzip_padded_input.h"

namespace velm {
namespace gzip_read {

// file_obj.read(size)
int PaddedInput::file_read(Py_ssize_t size, Val& out) {
  if (input) {  // the object's bytes, as its read would give them
    Py_ssize_t k = input->len - input->pos;
    if (k > size) k = size;
    if (k < 0) k = 0;
    if (k < size && !input->at_end) {  // more than was looked at
      input->overrun = true;
      return -1;
    }
    if (input->log) input->log->push_back(AheadRead{input->pos, size, k});
    out = Val::span(input->data + input->pos, k);
    input->pos += k;
    return 0;
  }
  if (made) {  // reads already made on the object, for this step
    if (made->next < made->values.size()) {
      out = Val::of(made->values[made->next++]);
      return 0;
    }
    if (made->exc_type) {
      PyErr_Restore(made->exc_type, made->exc_value, made->exc_tb);
      made->exc_type = made->exc_value = made->exc_tb = nullptr;
      return -1;
    }
  }
  Ref n(PyLong_FromSsize_t(size));
  if (!n) return -1;
  PyObject* args[] = {file_, n.get()};
  Ref r(PyObject_VectorcallMethod(st_.s_read.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!r) return -1;
  out = Val::of(std::move(r));
  return 0;
}

// _buffer[start:stop] (stop < 0: to the end) for a buffer that is not bytes.
Ref PaddedInput::slice_object(Py_ssize_t start, Py_ssize_t stop) {
  Ref a(PyLong_FromSsize_t(start));
  if (!a) return Ref();
  Ref b;
  if (stop >= 0) {
    b = Ref(PyLong_FromSsize_t(stop));
    if (!b) return Ref();
  }
  Ref sl(PySlice_New(a.get(), b.get(), nullptr));
  if (!sl) return Ref();
  return Ref(PyObject_GetItem(s_.pobj.get(), sl.get()));
}

int PaddedInput::read(Py_ssize_t size, Val& out) {
  if (s_.pread < 0) return file_read(size, out);
  if (s_.pread + size <= s_.plength) {
    Py_ssize_t start = s_.pread;
    s_.pread += size;
    if (!s_.pobj) {
      out = Val::span(s_.pad.data() + s_.poff + start, size);
      return 0;
    }
    Ref s(slice_object(start, s_.pread));
    if (!s) return -1;
    out = Val::of(std::move(s));
    return 0;
  }
  Py_ssize_t start = s_.pread;
  s_.pread = -1;
  // self._buffer[read:] + self.file.read(size - self._length + read)
  if (!s_.pobj) {
    Val tail;
    if (file_read(size - s_.plength + start, tail) < 0) return -1;
    if (!tail.other) {
      // The buffer's rest and the tail, joined where the buffer is
      // stored (the space before them is given back now and then).
      size_t from = s_.poff + static_cast<size_t>(start);
      if (from >= kPadCompactAt) {
        s_.pad.erase(0, from);
        from = 0;
      }
      s_.poff = 0;
      s_.plength = 0;
      s_.pad.append(tail.p, tail.n);
      out = Val::span(s_.pad.data() + from, static_cast<Py_ssize_t>(s_.pad.size() - from));
      return 0;
    }
    Ref head(PyBytes_FromStringAndSize(s_.pad.data() + s_.poff + start, s_.plength - start));
    if (!head) return -1;
    Ref sum(PyNumber_Add(head.get(), tail.obj.get()));
    if (!sum) return -1;
    out = Val::of(std::move(sum));
    return 0;
  }
  Ref head(slice_object(start, -1));
  if (!head) return -1;
  Val tail;
  if (file_read(size - s_.plength + start, tail) < 0) return -1;
  Ref rhs(tail.object());
  if (!rhs) return -1;
  Ref sum(PyNumber_Add(head.get(), rhs.get()));
  if (!sum) return -1;
  out = Val::of(std::move(sum));
  return 0;
}

int PaddedInput::prepend(const Val& data) {
  if (s_.pread < 0) {
    if (data.other) {
      s_.pobj = data.obj;
      s_.pad.clear();
      s_.poff = 0;
      Py_ssize_t len = PyObject_Length(s_.pobj.get());
      if (len < 0) return -1;
      s_.plength = len;
    } else {
      const auto at = reinterpret_cast<uintptr_t>(data.p), from = reinterpret_cast<uintptr_t>(s_.pad.data());
      if (at >= from && at + static_cast<size_t>(data.n) == from + s_.pad.size()) {
        // The end of what the last read returned from the buffer's
        // storage: it stays where it is.
        s_.poff = static_cast<size_t>(data.p - s_.pad.data());
      } else {
        s_.pad.assign(data.p, data.n);
        s_.poff = 0;
      }
      s_.pobj.reset();
      s_.plength = data.n;
    }
    s_.pread = 0;
    return 0;
  }
  Py_ssize_t len = length(data);
  if (len < 0) return -1;
  s_.pread -= len;
  if (s_.pread < 0) s_.pread = 0;  // cannot happen with what the reader prepends
  return 0;
}

int PaddedInput::seek_start() {
  s_.pread = -1;
  s_.pad.clear();
  s_.poff = 0;
  s_.pobj.reset();
  Ref zero(PyLong_FromLong(0));
  if (!zero) return -1;
  PyObject* args[] = {file_, zero.get()};
  Ref r(PyObject_VectorcallMethod(st_.s_seek.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return r ? 0 : -1;
}

}  // namespace gzip_read
}  // namespace velm
