// The text of a zlib.error, worded as the host's zlib module words it: "Error
// <code> <while doing what>", then ": " and zlib's own message (at most 200
// bytes of it), or, where zlib left none, the module's words for the code.
// A version mismatch leaves zlib's message unset, so it is named first.
#pragma once
#include <zlib.h>

#include <cstdio>
#include <string>

#include "common/ref.h"

namespace velm {

// What the zlib module says it was doing.
constexpr char kWhileDecompressing[] = "while decompressing data";
constexpr char kWhileCreatingDecompressor[] = "while creating decompression object";

// `zmsg`: zlib's message (z_stream.msg, or an inflater's own), or null.
inline std::string zlib_error_text(int err, const char* zmsg, const char* action) {
  if (err == Z_VERSION_ERROR) zmsg = "library version mismatch";
  if (!zmsg) {
    switch (err) {
      case Z_BUF_ERROR:
        zmsg = "incomplete or truncated stream";
        break;
      case Z_STREAM_ERROR:
        zmsg = "inconsistent stream state";
        break;
      case Z_DATA_ERROR:
        zmsg = "invalid input data";
        break;
    }
  }
  char buf[320];
  if (zmsg)
    std::snprintf(buf, sizeof buf, "Error %d %s: %.200s", err, action, zmsg);
  else
    std::snprintf(buf, sizeof buf, "Error %d %s", err, action);
  return buf;
}

// Raises `cls` (the zlib module's error) with that text, decoded as the
// host's PyErr_Format decodes its "%.200s" (UTF-8, bad bytes replaced).
inline void raise_zlib_error(PyObject* cls, int err, const char* zmsg, const char* action) {
  const std::string text = zlib_error_text(err, zmsg, action);
  Ref msg(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (msg) PyErr_SetObject(cls, msg.get());
}

// The error of a failed inflateInit2, as zlib.decompressobj() raises it.
inline void raise_decompressor_init_error(PyObject* cls, int err, const char* zmsg) {
  if (err == Z_MEM_ERROR)
    PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for decompression object");
  else
    raise_zlib_error(cls, err, zmsg, kWhileCreatingDecompressor);
}

}  // namespace velm
