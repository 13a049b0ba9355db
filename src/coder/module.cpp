// Module entry: multi-phase initialisation. The exec slot makes the
// module's state and types, runs the module body's imports as a module body
// would (through the builtins' __import__, with the interpreter's wording for
// a failed `from ... import`), then builds the class Coder from a namespace,
// as a class statement would. importlib does the rest: sys.modules, the
// clean-up after a failure, and __spec__._initializing during the body.
#include "coder/construction.h"
#include "common/errors.h"
#include "common/module_state.h"
#include "common/native_function.h"
#include "common/native_generator.h"
#include "decoding/decoding.h"
#include "encoding/encoding.h"

namespace velm {
namespace {

// The text bound as Coder.__doc__ in the class namespace below, with the trailing indentation a
// docstring written inside a class body would keep.
constexpr const char* kClassDoc =
    "Default data coder\n"
    "\n"
    "    Using display data:\n"
    "        * gzip compressed\n"
    "        * record format (list of dictionary)\n"
    "    ";

constexpr const char* kEncodeDoc =
    "Encode the list of document into bytes\n"
    "\n"
    "        Args:\n"
    "            doc_list: document list\n"
    "            file_obj: file-like object to write with\n"
    "\n"
    "        Returns:\n"
    "            Encoded data size\n"
    "        ";

constexpr const char* kAppendDoc =
    "Append document to content\n"
    "\n"
    "        Returns:\n"
    "            Appended data size\n"
    "        ";

constexpr const char* kUtf8Doc =
    "Read block by block until it is possible to be parsed as a valid\n"
    "\n"
    "        Args:\n"
    "            file_obj: python file-like object\n"
    "        ";

constexpr const char* kRecordDoc =
    "A very special json parser as each segment is in the form of list of dictionary";

// Null-terminated parameter lists, one name per slot of the args array that each native method
// receives, with self or cls first.
const char* const kInitParams[] = {"self", "doc_class", "data_encode", "data_format", nullptr};
const char* const kEncodeParams[] = {"self", "doc_list", "file_obj", nullptr};
const char* const kAppendParams[] = {"self", "doc", "file_obj", nullptr};
const char* const kSelfFileParams[] = {"self", "file_obj", nullptr};
const char* const kClsFileParams[] = {"cls", "file_obj", nullptr};

// Replaces whatever the slot held with an interned str; on failure the slot is null and the
// exception from PyUnicode_InternFromString stays set.
int intern(Ref& slot, const char* text) {
  slot = Ref(PyUnicode_InternFromString(text));
  return slot ? 0 : -1;
}

// Fills each s_<member> of the state with its interned text from the VELM_INTERNED_NAMES list,
// stopping at the first failure, then builds the one-name kwnames tuple for show_hidden, an empty
// tuple and an empty str.
int init_host_names(ModuleState& h) {
#define VELM_INTERN(member, text) \
  if (intern(h.s_##member, text) < 0) return -1;
  VELM_INTERNED_NAMES(VELM_INTERN)
#undef VELM_INTERN
  h.kwnames_show_hidden = Ref(PyTuple_Pack(1, h.s_show_hidden.get()));
  h.empty_tuple = Ref(PyTuple_New(0));
  h.empty_str = Ref(PyUnicode_New(0, 0));
  // The last three are checked together: a failed call leaves its Ref null and its exception set,
  // and any null makes exec fail.
  return h.kwnames_show_hidden && h.empty_tuple && h.empty_str ? 0 : -1;
}

// `import <module>` as a module body runs it: through the builtins'
// __import__, with the module namespace as globals and locals.
PyObject* import_name(const char* module_name, PyObject* globals, PyObject* fromlist) {
  // Read at every call, as an import statement reads it, so a replaced builtins.__import__ is the
  // one used.
  PyObject* import_func = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");  // borrowed
  if (!import_func) {
    PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return nullptr;
  }
  Ref name(PyUnicode_InternFromString(module_name));
  if (!name) return nullptr;
  Ref level(PyLong_FromLong(0));
  if (!level) return nullptr;
  // Level 0 makes the import absolute; with a None fromlist the top-level package is returned,
  // with a non-empty one the named module itself.
  PyObject* args[] = {name.get(), globals, globals, fromlist ? fromlist : Py_None, level.get()};
  return PyObject_Vectorcall(import_func, args, 5, nullptr);
}

// True when the module's __spec__ says that it is still being imported.
bool spec_initializing(PyObject* mod) {
  // Any failure here (no __spec__, no _initializing, a failing truth test) counts as not
  // initialising.
  Ref module_spec(PyObject_GetAttrString(mod, "__spec__"));
  int initializing = 0;
  if (module_spec) {
    Ref value(PyObject_GetAttrString(module_spec.get(), "_initializing"));
    if (value) initializing = PyObject_IsTrue(value.get());
  }
  // Drops such an error so that the ImportError built by the caller is the one raised.
  PyErr_Clear();
  return initializing > 0;
}

// `from <module> import <name>`, with the interpreter's lookup (an attribute,
// else a submodule already in sys.modules) and its ImportError wording.
PyObject* import_from(const char* module_name, const char* name, PyObject* globals) {
  Ref name_obj(PyUnicode_InternFromString(name));
  if (!name_obj) return nullptr;
  Ref fromlist(PyTuple_Pack(1, name_obj.get()));
  if (!fromlist) return nullptr;
  Ref mod(import_name(module_name, globals, fromlist.get()));
  if (!mod) return nullptr;
  PyObject* value = PyObject_GetAttr(mod.get(), name_obj.get());
  // A found attribute, or any error other than AttributeError, passes on unchanged.
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  Ref pkgname(PyObject_GetAttrString(mod.get(), "__name__"));
  // Falls back to a submodule already in sys.modules under "<package>.<name>", e.g.
  // sys.modules['pkg.sub'] for `from pkg import sub`, as the interpreter does.
  if (pkgname && PyUnicode_Check(pkgname.get())) {
    Ref fullname(PyUnicode_FromFormat("%U.%U", pkgname.get(), name_obj.get()));
    if (!fullname) return nullptr;
    PyObject* found = PyImport_GetModule(fullname.get());
    if (found || PyErr_Occurred()) return found;
  } else {
    // A __name__ that is not a str counts as unknown: the message shows "<unknown module name>"
    // and the ImportError gets no name.
    pkgname.reset();
  }
  PyErr_Clear();
  Ref shown = pkgname ? pkgname : Ref(PyUnicode_FromString("<unknown module name>"));
  if (!shown) return nullptr;
  // A module without a file name gets the "(unknown location)" message; the clear drops that
  // look-up's error.
  Ref path(PyModule_GetFilenameObject(mod.get()));
  PyErr_Clear();
  Ref msg;
  if (!path) {
    msg = Ref(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name_obj.get(), shown.get()));
  } else if (spec_initializing(mod.get())) {
    msg = Ref(PyUnicode_FromFormat(
        "cannot import name %R from partially initialized module %R (most likely due to a circular import) (%S)",
        name_obj.get(), shown.get(), path.get()));
  } else {
    msg = Ref(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name_obj.get(), shown.get(), path.get()));
  }
  // If building the message failed, its own error is the one left set.
  if (msg) PyErr_SetImportError(msg.get(), pkgname ? pkgname.get() : nullptr, path ? path.get() : nullptr);
  return nullptr;
}

// Binds `key` to `value` in `ns`, taking the reference; a null value (a
// failed call) passes its error on.
int bind(PyObject* ns, const char* key, Ref value) {
  // A null value means the import or constructor already failed with its error set, so nothing is
  // bound.
  if (!value) return -1;
  return PyDict_SetItemString(ns, key, value.get());
}

int add_method(PyObject* module, PyObject* ns, PyObject* module_name, const FunctionDef& def, PyObject* defaults,
               PyObject* annotations, bool classmethod = false) {
  Ref fn(make_native_function(module, def, module_name, defaults, annotations));
  if (!fn) return -1;
  if (classmethod) {
    // Called through the type, as the decorator is, so that the wrapper
    // copies the function's name, qualified name, docstring and annotations.
    fn = Ref(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyClassMethod_Type), fn.get()));
    if (!fn) return -1;
  }
  // Bound under the short name, as a def in a class body binds it.
  return PyDict_SetItemString(ns, def.name, fn.get());
}

// The module body: imports, then the class.
int exec_body(PyObject* m) {
  // The module's state area holds only a pointer: the ModuleState is made on the first exec and
  // kept if exec runs again, and module_free deletes it.
  ModuleState*& slot = *static_cast<ModuleState**>(PyModule_GetState(m));
  if (!slot) slot = new ModuleState;
  ModuleState& st = *slot;
  PyObject* globals = PyModule_GetDict(m);  // borrowed
  // Kept so that module_global can read the module's globals when a method runs.
  st.module_dict = Ref::borrow(globals);
  if (init_host_names(st) < 0) return -1;

  if (bind(globals, "io", Ref(import_name("io", globals, nullptr))) < 0) return -1;
  // gzip is held in the state as well as bound in the namespace.
  st.gzip = Ref(import_name("gzip", globals, nullptr));
  if (bind(globals, "gzip", st.gzip) < 0) return -1;
  if (bind(globals, "json", Ref(import_name("json", globals, nullptr))) < 0) return -1;
  // Imports run in the order of the module body; the first that fails stops exec with its error
  // and leaves the later names unbound.
  if (bind(globals, "scanstring", Ref(import_from("_json", "scanstring", globals))) < 0) return -1;
  if (bind(globals, "List", Ref(import_from("typing", "List", globals))) < 0) return -1;
  if (bind(globals, "Document", Ref(import_from("velm_engine", "Document", globals))) < 0) return -1;

  // Type set-up runs only once every import has succeeded.
  if (native_function_type_ready(m) < 0 || native_generator_type_ready(m) < 0) return -1;
  if (encoding_ready(m) < 0 || decoding_ready(m) < 0) return -1;

  // Borrowed references read back from the namespace just filled; a missing one is reported as a
  // SystemError rather than a NameError.
  PyObject* module_name = PyDict_GetItemString(globals, "__name__");
  PyObject* json = PyDict_GetItemString(globals, "json");
  PyObject* list_alias = PyDict_GetItemString(globals, "List");
  PyObject* document = PyDict_GetItemString(globals, "Document");
  if (!module_name || !json || !list_alias || !document) {
    PyErr_SetString(PyExc_SystemError, "module namespace incomplete");
    return -1;
  }

  Ref ns(PyDict_New());
  if (!ns) return -1;
  // __module__, __qualname__ and __doc__ go into the namespace as a class statement puts them, so
  // type() gives Coder the module's name and this docstring.
  if (PyDict_SetItemString(ns.get(), "__module__", module_name) < 0) return -1;
  if (bind(ns.get(), "__doc__", Ref(PyUnicode_FromString(kClassDoc))) < 0) return -1;
  if (bind(ns.get(), "__qualname__", Ref(PyUnicode_FromString("Coder"))) < 0) return -1;
  if (bind(ns.get(), "supported_encodes", Ref(Py_BuildValue("[s]", "gzip"))) < 0) return -1;
  if (bind(ns.get(), "supported_formats", Ref(Py_BuildValue("[s]", "record"))) < 0) return -1;
  if (bind(ns.get(), "default_encode", Ref(PyUnicode_FromString("gzip"))) < 0) return -1;
  if (bind(ns.get(), "default_format", Ref(PyUnicode_FromString("record"))) < 0) return -1;
  // One JSONDecoder made at load time and shared by every instance as a class attribute.
  if (bind(ns.get(), "decoder", Ref(PyObject_CallMethod(json, "JSONDecoder", nullptr))) < 0) return -1;

  PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
  // The defaults of data_encode and data_format; None is false, so coder_init's setting_or_default
  // replaces it with the class default.
  Ref init_defaults(PyTuple_Pack(2, Py_None, Py_None));
  Ref init_ann(Py_BuildValue("{sOsO}", "data_encode", str_type, "data_format", str_type));
  // List[Document], the annotation of encode's doc_list.
  Ref list_of_docs(PyObject_GetItem(list_alias, document));
  if (!init_defaults || !init_ann || !list_of_docs) return -1;
  Ref encode_ann(PyDict_New());
  Ref append_ann(PyDict_New());
  if (!encode_ann || !append_ann) return -1;
  if (PyDict_SetItemString(encode_ann.get(), "doc_list", list_of_docs.get()) < 0 ||
      PyDict_SetItemString(encode_ann.get(), "return", int_type) < 0 ||
      PyDict_SetItemString(append_ann.get(), "doc", document) < 0 ||
      PyDict_SetItemString(append_ann.get(), "return", int_type) < 0)
    return -1;

  const FunctionDef init{"__init__", "Coder.__init__", kInitParams, false, nullptr, coder_init};
  const FunctionDef encode{"encode", "Coder.encode", kEncodeParams, false, kEncodeDoc, coder_encode};
  const FunctionDef append{"append_content", "Coder.append_content", kAppendParams, false, kAppendDoc,
                            coder_append_content};
  const FunctionDef parse{"parse_content", "Coder.parse_content", kSelfFileParams, true, nullptr,
                           coder_parse_content};
  const FunctionDef utf8{"io_to_utf8", "Coder.io_to_utf8", kClsFileParams, true, kUtf8Doc, coder_io_to_utf8};
  const FunctionDef record{"io_to_record", "Coder.io_to_record", kSelfFileParams, true, kRecordDoc,
                            coder_io_to_record};
  // io_to_utf8 alone is wrapped as a classmethod, matching its leading cls parameter.
  if (add_method(m, ns.get(), module_name, init, init_defaults.get(), init_ann.get()) < 0 ||
      add_method(m, ns.get(), module_name, encode, nullptr, encode_ann.get()) < 0 ||
      add_method(m, ns.get(), module_name, append, nullptr, append_ann.get()) < 0 ||
      add_method(m, ns.get(), module_name, parse, nullptr, nullptr) < 0 ||
      add_method(m, ns.get(), module_name, utf8, nullptr, nullptr, true) < 0 ||
      add_method(m, ns.get(), module_name, record, nullptr, nullptr) < 0)
    return -1;

  // type("Coder", (object,), ns): the call a class statement without a metaclass or keywords
  // makes.
  Ref cls(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "Coder",
                                reinterpret_cast<PyObject*>(&PyBaseObject_Type), ns.get()));
  if (!cls) return -1;
  if (PyDict_SetItemString(globals, "Coder", cls.get()) < 0) return -1;
  // The reader of every member of a file, for velm_coder.read_segments; a
  // dunder name, out of the namespace that the module shares with its
  // plain twin.
  return PyDict_SetItemString(globals, "__segments__", st.member_reader_type.get());
}

// Visits every reference the state holds, so cycles through the module's types and namespace can
// be collected; before exec has made the state there is nothing to visit.
int module_traverse(PyObject* m, visitproc visit, void* arg) {
  auto* st = *static_cast<ModuleState**>(PyModule_GetState(m));
  if (!st) return 0;
  return st->for_each_ref([&](Ref& r) {
    Py_VISIT(r.get());
    return 0;
  });
}

// Drops the references but keeps the ModuleState object itself; module_free deletes it.
int module_clear(PyObject* m) {
  auto* st = *static_cast<ModuleState**>(PyModule_GetState(m));
  if (st)
    st->for_each_ref([](Ref& r) {
      r.reset();
      return 0;
    });
  return 0;
}

// Nulls the slot after deleting, so a later traverse or clear finds no state.
void module_free(void* m) {
  ModuleState*& slot = *static_cast<ModuleState**>(PyModule_GetState(static_cast<PyObject*>(m)));
  delete slot;
  slot = nullptr;
}

int module_exec(PyObject* m) {
  return boundary([&] { return exec_body(m); });
}

PyModuleDef_Slot g_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The state area is sized for the pointer alone; the C++ ModuleState is allocated by exec_body
// rather than laid out in place.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "velm_coder.coder",
    nullptr,
    sizeof(ModuleState*),
    nullptr,
    g_module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

// Valid only after exec made the state: the slot is dereferenced without a check.
ModuleState& module_state(PyObject* module) { return **static_cast<ModuleState**>(PyModule_GetState(module)); }

// The type is tied to the module, so its methods can reach the module state; on failure the slot
// is null and the error is set.
int make_type(PyObject* module, PyType_Spec* type_spec, Ref& slot) {
  slot = Ref(PyType_FromModuleAndSpec(module, type_spec, nullptr));
  return slot ? 0 : -1;
}

// A global name as a Python function looks it up: the module namespace, then builtins, else
// NameError with the interpreter's wording; returns a borrowed reference, or null with the error
// set, including one raised while comparing keys.
PyObject* module_global(const ModuleState& st, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(st.module_dict.get(), name);
  if (!v && !PyErr_Occurred()) {
    v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return v;
}

}  // namespace velm

// Multi-phase initialisation: returns the definition only, and importlib then creates the module
// and runs its exec slot.
PyMODINIT_FUNC PyInit_coder(void) { return PyModuleDef_Init(&velm::g_module_def); }
