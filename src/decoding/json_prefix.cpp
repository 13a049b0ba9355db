// A recursive-descent recogniser of JSON prefixes: tells a value cut off by
// the end of the text from a text with a definite error.
#include "decoding/json_prefix.h"

#include <cstdint>
#include <cstring>

namespace velm {
namespace {

enum R { kDone, kMore, kBad };
constexpr int kMaxDepth = 4000;

struct Prefix {
  const char* p;
  const char* e;
  int depth = 0;

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  R ws() {
    while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p == e ? kMore : kDone;
  }
  R word(const char* w) {
    for (; *w; ++w, ++p) {
      if (p == e) return kMore;
      if (*p != *w) return kBad;
    }
    return kDone;
  }
  // Passes over eight bytes at a time while none of them is a quote, a
  // backslash or a control character.
  void skip_plain() {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      uint64_t special = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
      if (special & highs) return;
      p += 8;
    }
  }
  R string() {
    ++p;
    for (;;) {
      skip_plain();
      if (p == e) return kMore;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return kDone;
      }
      if (c < 0x20) return kBad;
      if (c == '\\') {
        if (++p == e) return kMore;
        char x = *p++;
        if (x == 'u') {
          for (int i = 0; i < 4; ++i, ++p) {
            if (p == e) return kMore;
            if (!hex(*p)) return kBad;
          }
        } else if (x != '"' && x != '\\' && x != '/' && x != 'b' && x != 'f' && x != 'n' && x != 'r' &&
                   x != 't') {
          return kBad;
        }
      } else {
        ++p;
      }
    }
  }
  R digits() {
    while (p < e && digit(*p)) ++p;
    return p == e ? kMore : kDone;
  }
  R number() {
    if (*p == '-') {
      if (++p == e) return kMore;
      if (*p == 'I') return word("Infinity");
    }
    if (*p == '0') {
      ++p;
    } else if (digit(*p)) {
      if (digits() == kMore) return kMore;
    } else {
      return kBad;
    }
    if (p == e) return kMore;
    if (*p == '.') {
      if (p + 1 == e) return kMore;
      if (!digit(p[1])) return kDone;  // the number ends before the '.'
      ++p;
      if (digits() == kMore) return kMore;
    }
    if (*p == 'e' || *p == 'E') {
      const char* q = p + 1;
      if (q == e) return kMore;
      if (*q == '+' || *q == '-') ++q;
      if (q == e) return kMore;
      if (!digit(*q)) return kDone;  // the number ends before the exponent
      p = q;
      if (digits() == kMore) return kMore;
    }
    return kDone;
  }
  R value() {
    if (p == e) return kMore;
    switch (*p) {
      case '"': return string();
      case '{': return container('}');
      case '[': return container(']');
      case 'n': return word("null");
      case 't': return word("true");
      case 'f': return word("false");
      case 'N': return word("NaN");
      case 'I': return word("Infinity");
      default:
        if (*p == '-' || digit(*p)) return number();
        return kBad;
    }
  }
  R container(char close) {
    if (++depth > kMaxDepth) return kBad;
    ++p;
    R r;
    if ((r = ws()) != kDone) return r;
    if (*p == close) {
      ++p;
      --depth;
      return kDone;
    }
    for (;;) {
      if (close == '}') {
        if (*p != '"') return kBad;
        if ((r = string()) != kDone) return r;
        if ((r = ws()) != kDone) return r;
        if (*p != ':') return kBad;
        ++p;
        if ((r = ws()) != kDone) return r;
      }
      if ((r = value()) != kDone) return r;
      if ((r = ws()) != kDone) return r;
      if (*p == close) {
        ++p;
        --depth;
        return kDone;
      }
      if (*p != ',') return kBad;
      ++p;
      if ((r = ws()) != kDone) return r;
    }
  }
};

}  // namespace

bool json_needs_more(const char* p, const char* end) {
  Prefix s{p, end};
  return s.value() == kMore;
}

}  // namespace velm
