#include "decoding/utf8.h"

#include <cstring>

namespace velm {
namespace utf8 {

Check validate(const char* data, size_t n, size_t* chars) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const auto* end = p + n;
  size_t count = 0;
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
      count += 8;
    }
    if (p >= end) break;
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      ++count;
      continue;
    }
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Check::kInvalid;
    }
    size_t avail = static_cast<size_t>(end - p) - 1;
    for (size_t i = 1; i <= need; ++i) {
      if (i > avail) return Check::kTruncated;
      unsigned b = p[i];
      if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return Check::kInvalid;
    }
    p += need + 1;
    ++count;
  }
  *chars = count;
  return Check::kValid;
}

}  // namespace utf8
}  // namespace velm
