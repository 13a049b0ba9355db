// Tells whether a failed decode failed only because the text ended.
#pragma once
#include <cstddef>
#include <vector>

namespace velm {

// Checks whether a text is a proper prefix of a JSON value that the host's
// decoder would accept: the text ends before the value does, with no
// definite error before that point. A text that grows at its end is checked
// again from where the last check stopped, so that checking a text as it
// grows costs time in proportion to its final length.
class JsonPrefix {
 public:
  // Forgets the text checked so far; the next check starts at its beginning.
  void reset();
  // True when [begin, end) is a proper prefix. `begin` may move between two
  // calls without a reset (the buffer holding the text may move), but the
  // text itself must only have grown at its end.
  bool needs_more(const char* begin, const char* end) { return check(begin, end) == kMore; }

  enum Result { kDone, kMore, kBad };
  // kMore for a proper prefix, kDone for a text that holds a whole value,
  // kBad for one with a definite error.
  Result check(const char* begin, const char* end);

  // After kBad: true when the error is a value due where none can begin
  // (the host's "Expecting value"), with its byte offset in *at.
  bool bad_value(size_t* at) const;
  // After such an error, once the text from the offset of the bad value on
  // has been replaced: the next check goes on from that offset.
  void resume_at_bad_value();

  // After needs_more found a proper prefix: the message of the error that
  // the host's decoder raises for the text as it is, with the byte offset
  // that the error names in *at, when the text ends between two tokens or
  // inside a string that no escape nears the end of; else null.
  const char* end_error(const char* begin, const char* end, size_t* at) const;
  // The deepest nesting and the longest run of digits met so far.
  size_t deepest() const { return deepest_; }
  size_t longest_digits() const { return longest_digits_; }

 private:
  enum Expect : unsigned char { kValue, kFirstItem, kFirstMember, kKey, kColon, kAfterValue };
  Result run(const char* begin, const char* end);
  Result scalar(const char*& p, const char* e);
  Result close_container();

  std::vector<char> open_;  // the containers open at the resume point: '[' or '{'
  Expect expect_ = kValue;
  size_t resume_ = 0;       // bytes from the beginning
  Result result_ = kMore;   // final once it is not kMore
  bool bad_value_ = false;  // kBad came from a value that cannot begin at resume_
  size_t deepest_ = 0;
  size_t longest_digits_ = 0;
};

// True when [p, end) is a proper prefix of a JSON value that the host's
// decoder would accept (a single check, from the beginning).
bool json_needs_more(const char* p, const char* end);

}  // namespace velm
