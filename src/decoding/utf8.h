// UTF-8 helpers of the readers: strict validation (what bytes.decode()
// accepts), and moving between byte and character positions.
#pragma once
#include <cstddef>
#include <cstdint>

namespace velm {
namespace utf8 {

enum class Check {
  kValid,      // the bytes decode whole
  kTruncated,  // valid, but they end inside a character
  kInvalid,    // they hold bytes that can never decode
};

// Validates [p, p + n) as the host's strict UTF-8 decoder does. On kValid,
// *chars receives the number of characters.
Check validate(const char* p, size_t n, size_t* chars);

// Number of characters in [p, p + n) of valid UTF-8.
inline size_t count_chars(const char* p, size_t n) {
  size_t cont = 0;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) cont += (u[i] & 0xC0) == 0x80;
  return n - cont;
}

// The position `chars` characters after p (not past end).
inline const char* advance(const char* p, const char* end, size_t chars) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const auto* e = reinterpret_cast<const unsigned char*>(end);
  while (chars && u < e) {
    ++u;
    while (u < e && (*u & 0xC0) == 0x80) ++u;
    --chars;
  }
  return reinterpret_cast<const char*>(u);
}

}  // namespace utf8
}  // namespace velm
