// Placeholder scanner that always declines; replaced by the native one.
#include "decoding/json_scanner.h"

namespace velm {

struct JsonScanner::Impl {};
JsonScanner::JsonScanner() : impl_(nullptr) {}
JsonScanner::~JsonScanner() = default;
PyObject* JsonScanner::scan(const char*, const char*, const char**) { return nullptr; }
int json_scanner_ready() { return 0; }

}  // namespace velm
