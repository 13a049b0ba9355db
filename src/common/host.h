// Objects of the host interpreter and of this module that the native code
// reaches often: set up once when the module loads.
#pragma once
#include "common/ref.h"

namespace velm {

struct Host {
  Ref module;       // velm_coder.coder
  Ref module_dict;  // its namespace, for names looked up at each use
  Ref coder_class;
  Ref empty_tuple;
  Ref empty_str;

  // Interned attribute and keyword names.
  Ref s_decoder, s_io_to_utf8, s_io_to_record, s_error_log, s_doc_class, s_from_display, s_runtime,
      s_get_display_data, s_show_hidden, s_write, s_read, s_seek, s_close, s_raw_decode, s_json,
      s_scanstring, s_JSONDecodeError, s_gzip, s_GzipFile, s_fileobj, s_mode, s_write_io, s_append_content,
      s_name, s_pos, s_flush;
  Ref kwnames_show_hidden;  // ("show_hidden",)
};

// The module's host objects; valid after the module has loaded.
Host& host();

// Looks up a name in the module namespace at the moment of use (callers may
// replace module globals). Returns a borrowed reference, or null with
// NameError set.
PyObject* module_global(PyObject* name);

}  // namespace velm
