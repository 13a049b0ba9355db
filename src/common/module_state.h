// The state of one velm_coder.coder module object.
//
// Every Python object that the native code keeps between calls lives here:
// the module's namespace, its types, the host objects it compares against
// and the names it looks up. Each module object (one per import, and one per
// sub-interpreter) has its own; the native functions, generators and streams
// reach it through the module that made them, and hand it down to the code
// they call, so nothing is looked up per record.
#pragma once
#include <memory>

#include "common/ref.h"

namespace velm {

// The JSON writer's container stack, kept between calls (defined there).
struct WriterFrames;
struct WriterFramesDeleter {
  void operator()(WriterFrames* frames) const noexcept;
};

struct ModuleState {
  Ref module_dict;  // the module's namespace, for names looked up at each use
  Ref coder_class;
  Ref empty_tuple;
  Ref empty_str;

  // Types made for this module object.
  Ref function_type, generator_type, source_stream_type, gzip_writer_type;

  // Host objects as the module found them when it loaded.
  Ref gzip;             // the gzip module bound in the namespace; its globals name the reader's errors
  Ref gzip_file_class;  // gzip.GzipFile
  Ref zlib_error;       // zlib.error
  Ref decoder_type;     // json.JSONDecoder
  Ref scanner_type;     // the type of the C scanner (_json.make_scanner)
  Ref parse_constant;   // the default parse_constant of a JSONDecoder()
  Ref nan, inf, ninf;   // the floats of json.decoder._CONSTANTS
  // io.BytesIO, io.BufferedReader and io.FileIO, and the methods of the
  // first two that the gzip reader calls to look at their bytes ahead.
  Ref bytes_io_type, buffered_reader_type, file_io_type;
  Ref bytes_io_getvalue, bytes_io_tell, buffered_tell, buffered_fileno;

  // Interned attribute and keyword names.
  Ref s_decoder, s_io_to_utf8, s_io_to_record, s_error_log, s_doc_class, s_from_display, s_runtime,
      s_get_display_data, s_show_hidden, s_write, s_read, s_seek, s_close, s_raw_decode, s_json,
      s_scanstring, s_JSONDecodeError, s_gzip, s_GzipFile, s_fileobj, s_mode, s_write_io, s_append_content,
      s_name, s_pos, s_flush, s_struct, s_unpack, s_raw;
  Ref kwnames_show_hidden;  // ("show_hidden",)

  // Plain native caches.
  std::unique_ptr<WriterFrames, WriterFramesDeleter> spare_frames;

  // Calls f(Ref&) for every object reference above: the one list that the
  // module's traverse and clear go through.
  template <class F>
  int for_each_ref(F&& f) {
    Ref* refs[] = {&module_dict, &coder_class, &empty_tuple, &empty_str, &function_type, &generator_type,
                   &source_stream_type, &gzip_writer_type, &gzip, &gzip_file_class, &zlib_error, &decoder_type,
                   &scanner_type, &parse_constant, &nan, &inf, &ninf, &bytes_io_type, &buffered_reader_type,
                   &file_io_type, &bytes_io_getvalue, &bytes_io_tell, &buffered_tell, &buffered_fileno, &s_decoder, &s_io_to_utf8, &s_io_to_record,
                   &s_error_log, &s_doc_class, &s_from_display, &s_runtime, &s_get_display_data, &s_show_hidden,
                   &s_write, &s_read, &s_seek, &s_close, &s_raw_decode, &s_json, &s_scanstring,
                   &s_JSONDecodeError, &s_gzip, &s_GzipFile, &s_fileobj, &s_mode, &s_write_io,
                   &s_append_content, &s_name, &s_pos, &s_flush, &s_struct, &s_unpack, &s_raw, &kwnames_show_hidden};
    for (Ref* r : refs)
      if (int rc = f(*r)) return rc;
    return 0;
  }
};

// The state of a module object made from this extension's definition.
ModuleState& module_state(PyObject* module);

// The state of the module whose exec slot made `type`.
ModuleState& type_state(PyTypeObject* type);

// Looks up a name in the module namespace at the moment of use (callers may
// replace module globals), then in the builtins. Returns a borrowed
// reference, or null with NameError set.
PyObject* module_global(const ModuleState& st, PyObject* name);

// The flags of the module's types besides their own: like the interpreter's
// static types, they cannot be changed or instantiated from Python.
constexpr unsigned long kNativeTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Builds a heap type from `spec` for the module `module` into `slot` (a
// member of its state). Returns 0, or -1 with an exception set.
int make_type(PyObject* module, PyType_Spec* spec, Ref& slot);

}  // namespace velm
