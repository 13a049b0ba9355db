// The state of one velm_coder.coder module object.
//
// Every Python object that the native code keeps between calls lives here:
// the module's namespace, its types, the host objects it compares against
// and the names it looks up. Each module object (one per import, and one per
// sub-interpreter) has its own; the native functions, generators and streams
// reach it through the module that made them, and hand it down to the code
// they call, so nothing is looked up per record.
#pragma once
#include <cstdint>
#include <memory>

#include "common/ref.h"

namespace velm {

// The JSON writer's container stack, kept between calls (defined there).
struct WriterFrames;
struct WriterFramesDeleter {
  void operator()(WriterFrames* frames) const noexcept;
};

// The interned attribute and keyword names of the state: X(member, text)
// gives the member s_<member> holding the str `text`.
#define VELM_INTERNED_NAMES(X)                                                                                \
  X(decoder, "decoder") X(io_to_utf8, "io_to_utf8") X(io_to_record, "io_to_record") X(error_log, "error_log") \
  X(doc_class, "doc_class") X(from_display, "from_display") X(runtime, "_runtime")                            \
  X(get_display_data, "get_display_data") X(show_hidden, "show_hidden") X(write, "write") X(read, "read")     \
  X(seek, "seek") X(close, "close") X(raw_decode, "raw_decode") X(json, "json") X(scanstring, "scanstring")   \
  X(JSONDecodeError, "JSONDecodeError") X(gzip, "gzip") X(GzipFile, "GzipFile") X(fileobj, "fileobj")         \
  X(mode, "mode") X(write_io, "write_io") X(append_content, "append_content") X(name, "name") X(pos, "pos")   \
  X(flush, "flush") X(struct, "struct") X(unpack, "unpack") X(raw, "raw") X(rstrip, "rstrip")                 \
  X(append, "append") X(keys, "keys") X(scan_once, "scan_once") X(object_hook, "object_hook")                 \
  X(object_pairs_hook, "object_pairs_hook") X(parse_float, "parse_float") X(parse_int, "parse_int")           \
  X(strict, "strict") X(parse_constant, "parse_constant") X(decode, "decode") X(data_encode, "data_encode")   \
  X(data_format, "data_format") X(default_encode, "default_encode") X(default_format, "default_format")       \
  X(supported_encodes, "supported_encodes") X(supported_formats, "supported_formats")                         \
  X(dunder_class, "__class__") X(dunder_name, "__name__")

struct ModuleState {
  Ref module_dict;  // the module's namespace, for names looked up at each use
  Ref empty_tuple;
  Ref empty_str;

  // Types made for this module object.
  Ref function_type, generator_type, source_stream_type, gzip_writer_type, member_reader_type;

  // Host objects as the module found them when it loaded.
  Ref gzip;             // the gzip module bound in the namespace; its globals name the reader's errors
  Ref gzip_file_class;  // gzip.GzipFile
  Ref zlib_error;       // zlib.error
  Ref decoder_type;     // json.JSONDecoder
  Ref scanner_type;     // the type of the C scanner (_json.make_scanner)
  Ref parse_constant;   // the default parse_constant of a JSONDecoder()
  Ref nan, inf, ninf;   // the floats of json.decoder._CONSTANTS
  Ref raw_io_base;      // io.RawIOBase: file objects whose write may take part of the data
  // io.BytesIO, io.BufferedReader and io.FileIO, and the methods of the
  // first two that the gzip reader calls to look at their bytes ahead.
  Ref bytes_io_type, buffered_reader_type, file_io_type;
  Ref bytes_io_getvalue, bytes_io_tell, buffered_tell, buffered_fileno;
  Ref json, json_dumps, json_encoder_class;  // json, json.dumps, json.JSONEncoder, for the writer

  // Whether the names that the plain writer calls (json.dumps, json.JSONEncoder,
  // gzip.GzipFile and the module's json and gzip) are still the host objects
  // above, as of the version tags of the namespaces that hold them.
  struct WriterNames {
    uint64_t module_version = 0, json_version = 0, gzip_version = 0;
    bool json_own = false, gzip_own = false;
  } writer_names;

#define VELM_NAME_MEMBER(member, text) Ref s_##member;
  VELM_INTERNED_NAMES(VELM_NAME_MEMBER)
#undef VELM_NAME_MEMBER
  Ref kwnames_show_hidden;  // ("show_hidden",)

  // Whether the gzip reader inflates with its own inflater (set at import,
  // when the host's zlib is one whose every call it reproduces).
  bool own_inflater = false;

  // Plain native caches.
  std::unique_ptr<WriterFrames, WriterFramesDeleter> spare_frames;

  // Calls f(Ref&) for every object reference above: the one list that the
  // module's traverse and clear go through.
  template <class F>
  int for_each_ref(F&& f) {
#define VELM_NAME_REF(member, text) &s_##member,
    Ref* refs[] = {&module_dict, &empty_tuple, &empty_str, &function_type, &generator_type, &source_stream_type,
                   &gzip_writer_type, &member_reader_type, &gzip, &gzip_file_class, &zlib_error, &decoder_type, &scanner_type,
                   &parse_constant, &nan, &inf, &ninf, &raw_io_base, &json, &json_dumps, &json_encoder_class,
                   &bytes_io_type, &buffered_reader_type, &file_io_type, &bytes_io_getvalue, &bytes_io_tell,
                   &buffered_tell, &buffered_fileno,
                   VELM_INTERNED_NAMES(VELM_NAME_REF) &kwnames_show_hidden};
#undef VELM_NAME_REF
    for (Ref* r : refs)
      if (int rc = f(*r)) return rc;
    return 0;
  }
};

// The state of a module object made from this extension's definition.
ModuleState& module_state(PyObject* module);

// Looks up a name in the module namespace at the moment of use (callers may
// replace module globals), then in the builtins. Returns a borrowed
// reference, or null with NameError set.
PyObject* module_global(const ModuleState& st, PyObject* name);

// The flags of the module's types besides their own: like the interpreter's
// static types, they cannot be changed or instantiated from Python.
constexpr unsigned long kNativeTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Builds a heap type from `type_spec` for the module `module` into `slot` (a
// member of its state). Returns 0, or -1 with an exception set.
int make_type(PyObject* module, PyType_Spec* type_spec, Ref& slot);

}  // namespace velm
