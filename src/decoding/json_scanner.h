// The native JSON scanner of the record parser: decodes one JSON value from
// UTF-8 text exactly as json.JSONDecoder().raw_decode(text, 0) does.
#pragma once
#include "common/ref.h"

namespace velm {

class JsonScanner {
 public:
  JsonScanner();
  ~JsonScanner();
  JsonScanner(const JsonScanner&) = delete;
  JsonScanner& operator=(const JsonScanner&) = delete;

  // Decodes the value that begins exactly at `begin` (no white space is
  // passed over first); [begin, end) is valid UTF-8. On success returns a new
  // reference and sets *stop just past the value's last byte.
  // Returns null with no exception set when the text does not decode, or
  // when the scanner declines to decide (nesting deeper than 200 levels or
  // too close to the recursion limit, an integer beyond the host's digit
  // limit): the caller then asks the host's decoder, whose answer is final.
  // Returns null with an exception set only for failures that are not about
  // the text, such as MemoryError.
  PyObject* scan(const char* begin, const char* end, const char** stop);

 private:
  struct Impl;
  Impl* impl_;
};

int json_scanner_ready();

}  // namespace velm
