// Where the record parser's bytes come from: the gzip reader over a caller's
// file object, or any readable object that a caller hands to io_to_record.
#pragma once
#include <memory>
#include <string>

#include "common/ref.h"

namespace velm {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Equivalent of file_obj.seek(1): passes over the first byte of the
  // content. 0 on success, -1 with an exception set.
  virtual int seek_first() = 0;
  // Equivalent of file_obj.read(n): appends what the read returns to `out`
  // and returns its length (0 at the end of the input), or -1 with an
  // exception set.
  virtual Py_ssize_t read(size_t n, std::string& out) = 0;
  virtual int traverse(visitproc visit, void* arg) = 0;
  // Called when what was read does not decode as UTF-8. A source that can
  // tell damaged input from text that is not UTF-8 reads on to the end of
  // its input, discarding what it reads, and returns -1 with its own error
  // set if it meets one; 0 otherwise.
  virtual int read_on_for_damage() { return 0; }
  // True when the bytes that the last read appended are known to be whole,
  // valid UTF-8 characters, *chars of them (checked where the source read
  // them ahead, without the GIL).
  virtual bool last_read_is_text(size_t* chars) const {
    (void)chars;
    return false;
  }

  // The layers of the host's gzip.GzipFile, for the GzipFile handed to a
  // replaced block reader: the interpreter's own io.BufferedReader over a
  // raw stream that reads through the calls below (gzip's member reader,
  // _GzipReader). A source that emulates both layers stops reading ahead,
  // appends to *unread what its buffered layer holds unread (which the raw
  // stream then gives first) and returns 1; from then on only its raw layer
  // is used. 0: the source has no such layers; -1 with an exception set.
  virtual int give_up_buffer(std::string* unread) {
    (void)unread;
    return 0;
  }
  // _GzipReader.read(n), n > 0: at most n bytes into dst; 0 at the end of
  // the input; -1 with an exception set.
  virtual Py_ssize_t raw_read(char* dst, Py_ssize_t n) {
    (void)dst;
    (void)n;
    PyErr_SetString(PyExc_SystemError, "no raw layer");
    return -1;
  }
  // _GzipReader.tell(), and seek(offset) from the start (new position, or -1).
  virtual Py_ssize_t raw_tell() const { return 0; }
  virtual Py_ssize_t raw_seek_to(Py_ssize_t offset) {
    (void)offset;
    PyErr_SetString(PyExc_SystemError, "no raw layer");
    return -1;
  }
  // GzipFile's `name` (from its object's name: '' unless str or bytes) and
  // _GzipReader._last_mtime: new references.
  virtual PyObject* gzip_name() const { return PyUnicode_FromString(""); }
  virtual PyObject* last_mtime() const { Py_RETURN_NONE; }
  // The caller's object that the source reads (borrowed), or null.
  virtual PyObject* file_object() const { return nullptr; }
};

}  // namespace velm
