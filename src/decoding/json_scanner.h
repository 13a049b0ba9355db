// The native JSON scanner of the record parser: decodes one JSON value from
// UTF-8 text exactly as json.JSONDecoder().raw_decode(text, 0) does.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "common/module_state.h"

namespace velm {

// The members of a decoded object, in order, for passing on as keyword
// arguments: no two keys are equal.
struct ObjectMembers {
  Ref names;                // tuple of the keys (shared by objects with the same keys)
  std::vector<Ref> values;  // one for each key
};

class JsonScanner {
 public:
  enum Outcome {
    kValue,     // *value holds the value
    kMembers,   // *members holds the members of the object
    kRanOut,    // the text is a valid beginning of a value that it does not hold whole
    kDeclined,  // the text does not decode, or the scanner declines to decide
    kError,     // an exception is set (MemoryError and the like)
  };

  explicit JsonScanner(const ModuleState& st);
  ~JsonScanner();
  JsonScanner(const JsonScanner&) = delete;
  JsonScanner& operator=(const JsonScanner&) = delete;

  // Decodes the value that begins exactly at `begin` (no white space is
  // passed over first); [begin, end) is valid UTF-8.
  //
  // On kValue or kMembers, *stop is set just past the value and *cont
  // receives the number of its bytes that continue a multi-byte character
  // (so that the value holds (*stop - begin) - *cont characters). When
  // `members` is not null and the value is an object with at least one
  // member, whose keys the scanner keeps and are all different, its members
  // come back in *members (kMembers) instead of a dict.
  //
  // kRanOut is returned only when the text is a valid JSON prefix that
  // reaches `end` (json_needs_more holds for it). kDeclined: the text does
  // not decode, or the scanner declines to decide (nesting deeper than 200
  // levels or too close to the recursion limit, an integer beyond the host's
  // digit limit); the caller then asks the host's decoder, whose answer is
  // final. kError (an exception set) only for failures that are not about
  // the text, such as MemoryError.
  Outcome scan(const char* begin, const char* end, ObjectMembers* members, Ref* value, const char** stop,
               size_t* cont);

  // After kDeclined: the position where a value was due and none can begin
  // (the host's decoder fails there with "Expecting value"), when that is
  // why the text does not decode; else null.
  const char* bad_value() const { return bad_value_; }

  // A list or dict that scan() made, and where the containers among its
  // items begin in the notes: each is noted after its items, so the notes
  // from `begin` to it are its own containers, all the way down.
  struct Made {
    Ref container;
    size_t begin;
  };
  // Where every list and dict that scan() makes is noted from now on (a
  // strong reference appended), or null for nowhere.
  void note_made_in(std::vector<Made>* made) { made_ = made; }

 private:
  struct Impl;
  const ModuleState& st_;
  std::unique_ptr<Impl> impl_;
  const char* bad_value_ = nullptr;
  std::vector<Made>* made_ = nullptr;
};

// Finds the host objects that the scanner returns, from the json.decoder
// module `json_decoder` (into the state of `module`).
int json_scanner_ready(PyObject* module, PyObject* json_decoder);

}  // namespace velm
