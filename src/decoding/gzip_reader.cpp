// Placeholder: the host's gzip reader driven through Python; replaced by the
// native reader.
#include "decoding/byte_source.h"

namespace velm {
namespace {

class HostGzip : public ByteSource {
 public:
  explicit HostGzip(Ref f) : f_(std::move(f)) {}
  int seek_first() override {
    Ref r(PyObject_CallMethod(f_.get(), "seek", "i", 1));
    return r ? 0 : -1;
  }
  Py_ssize_t read(size_t n, std::string& out) override {
    Ref b(PyObject_CallMethod(f_.get(), "read", "n", (Py_ssize_t)n));
    if (!b) return -1;
    char* p;
    Py_ssize_t len;
    if (PyBytes_AsStringAndSize(b.get(), &p, &len) < 0) return -1;
    out.append(p, len);
    return len;
  }
  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(f_.get());
    return 0;
  }

 private:
  Ref f_;
};

}  // namespace

std::unique_ptr<ByteSource> open_gzip_source(PyObject* file_obj) {
  Ref gzip(PyImport_ImportModule("gzip"));
  if (!gzip) return nullptr;
  Ref f(PyObject_CallMethod(gzip.get(), "GzipFile", "OsOO", Py_None, "rb", Py_None, file_obj));
  if (!f) return nullptr;
  return std::make_unique<HostGzip>(std::move(f));
}

int gzip_reader_ready() { return 0; }

}  // namespace velm
