// Tells whether a failed decode failed only because the text ended.
#pragma once

namespace velm {

// True when [p, end) is a proper prefix of a JSON value that the host's
// decoder would accept: the text ends before the value does, with no
// definite error before that point. False for a complete value or a text
// with a definite error.
bool json_needs_more(const char* p, const char* end);

}  // namespace velm
