// A recogniser of JSON prefixes: tells a value cut off by the end of the
// text from a text with a definite error, and goes on where it stopped when
// the text grows.
#include "decoding/json_prefix.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velm {
namespace {

constexpr size_t kMaxDepth = 4000;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using R = JsonPrefix::Result;
constexpr R kDone = JsonPrefix::kDone, kMore = JsonPrefix::kMore, kBad = JsonPrefix::kBad;

R word(const char*& p, const char* e, const char* w) {
  for (; *w; ++w, ++p) {
    if (p == e) return kMore;
    if (*p != *w) return kBad;
  }
  return kDone;
}

// Passes over sixteen, then eight bytes at a time while none of them is a
// quote, a backslash or a control character.
void skip_plain(const char*& p, const char* e) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl_bits = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                                         _mm_cmpeq_epi8(_mm_and_si128(v, ctl_bits), zero));
    if (_mm_movemask_epi8(special)) break;
    p += 16;
  }
#endif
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

R string(const char*& p, const char* e) {
  ++p;
  for (;;) {
    skip_plain(p, e);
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
      } else if (x != '"' && x != '\\' && x != '/' && x != 'b' && x != 'f' && x != 'n' && x != 'r' && x != 't') {
        return kBad;
      }
    } else {
      ++p;
    }
  }
}

R digits(const char*& p, const char* e, size_t& longest) {
  const char* from = p;
  while (p < e && digit(*p)) ++p;
  if (static_cast<size_t>(p - from) > longest) longest = static_cast<size_t>(p - from);
  return p == e ? kMore : kDone;
}

R number(const char*& p, const char* e, size_t& longest) {
  if (*p == '-') {
    if (++p == e) return kMore;
    if (*p == 'I') return word(p, e, "Infinity");
  }
  if (*p == '0') {
    ++p;
  } else if (digit(*p)) {
    if (digits(p, e, longest) == kMore) return kMore;
  } else {
    return kBad;
  }
  if (p == e) return kMore;
  if (*p == '.') {
    if (p + 1 == e) return kMore;
    if (!digit(p[1])) return kDone;  // the number ends before the '.'
    ++p;
    if (digits(p, e, longest) == kMore) return kMore;
  }
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (q == e) return kMore;
    if (*q == '+' || *q == '-') ++q;
    if (q == e) return kMore;
    if (!digit(*q)) return kDone;  // the number ends before the exponent
    p = q;
    if (digits(p, e, longest) == kMore) return kMore;
  }
  return kDone;
}

}  // namespace

void JsonPrefix::reset() {
  open_.clear();
  bad_value_ = false;
  deepest_ = 0;
  longest_digits_ = 0;
  expect_ = kValue;
  resume_ = 0;
  result_ = kMore;
}

JsonPrefix::Result JsonPrefix::check(const char* begin, const char* end) {
  if (result_ == kMore) result_ = run(begin, end);
  return result_;
}

bool JsonPrefix::bad_value(size_t* at) const {
  if (result_ != kBad || !bad_value_) return false;
  *at = resume_;
  return true;
}

void JsonPrefix::resume_at_bad_value() {
  result_ = kMore;
  bad_value_ = false;
}

// A string, number or literal at p: kDone with p past it; kMore when the
// text ends inside it (p is then undefined).
JsonPrefix::Result JsonPrefix::scalar(const char*& p, const char* e) {
  R r;
  switch (*p) {
    case '"': r = string(p, e); break;
    case 'n': r = word(p, e, "null"); break;
    case 't': r = word(p, e, "true"); break;
    case 'f': r = word(p, e, "false"); break;
    case 'N': r = word(p, e, "NaN"); break;
    case 'I': r = word(p, e, "Infinity"); break;
    default:
      if (*p == '-' || digit(*p)) {
        r = number(p, e, longest_digits_);
      } else {
        r = kBad;
      }
  }
  return r;
}

JsonPrefix::Result JsonPrefix::close_container() {
  open_.pop_back();
  expect_ = kAfterValue;
  return open_.empty() ? kDone : kMore;
}

// Runs from the resume point. Between tokens the state is the open
// containers and what is expected next; a token that the text ends inside
// is checked again from its start at the next call.
JsonPrefix::Result JsonPrefix::run(const char* begin, const char* end) {
  const char* p = begin + resume_;
  for (;;) {
    // No white space is passed over before the value itself.
    if (!open_.empty())
      while (p < end && is_ws(*p)) ++p;
    if (p == end) {
      resume_ = static_cast<size_t>(p - begin);
      return kMore;
    }
    const char* token = p;
    switch (expect_) {
      case kFirstItem:
        if (*p == ']') {
          ++p;
          if (close_container() == kDone) return kDone;
          continue;
        }
        [[fallthrough]];
      case kValue: {
        if (*p == '{' || *p == '[') {
          if (open_.size() >= kMaxDepth) return kBad;
          open_.push_back(*p);
          if (open_.size() > deepest_) deepest_ = open_.size();
          expect_ = *p == '{' ? kFirstMember : kFirstItem;
          ++p;
          continue;
        }
        Result r = scalar(p, end);
        if (r != kDone) {
          // Checked again from the token's start, or, when it is not a
          // string, no value begins at the token (the host's decoder tries a
          // number there last, and fails at its start).
          resume_ = static_cast<size_t>(token - begin);
          bad_value_ = r == kBad && *token != '"';
          return r;
        }
        if (open_.empty()) return kDone;
        expect_ = kAfterValue;
        continue;
      }
      case kFirstMember:
        if (*p == '}') {
          ++p;
          if (close_container() == kDone) return kDone;
          continue;
        }
        [[fallthrough]];
      case kKey: {
        if (*p != '"') return kBad;
        R r = string(p, end);
        if (r == kMore) {
          resume_ = static_cast<size_t>(token - begin);
          return kMore;
        }
        if (r == kBad) return kBad;
        expect_ = kColon;
        continue;
      }
      case kColon:
        if (*p != ':') return kBad;
        ++p;
        expect_ = kValue;
        continue;
      case kAfterValue: {
        const char close = open_.back() == '[' ? ']' : '}';
        if (*p == close) {
          ++p;
          if (close_container() == kDone) return kDone;
          continue;
        }
        if (*p != ',') return kBad;
        ++p;
        expect_ = open_.back() == '[' ? kValue : kKey;
        continue;
      }
    }
  }
}

const char* JsonPrefix::end_error(const char* begin, const char* end, size_t* at) const {
  if (result_ != kMore || open_.empty()) return nullptr;
  const size_t length = static_cast<size_t>(end - begin);
  if (resume_ < length) {
    // Inside a token: a string with no backslash among its last six
    // characters (where an escape could be cut short) is unterminated.
    if (begin[resume_] != '"') return nullptr;
    const size_t tail = length - resume_ < 7 ? length - resume_ - 1 : 6;
    if (std::memchr(end - tail, '\\', tail)) return nullptr;
    *at = resume_;
    return "Unterminated string starting at";
  }
  *at = length;
  switch (expect_) {
    case kValue:
    case kFirstItem:
      return "Expecting value";
    case kAfterValue:
      return "Expecting ',' delimiter";
    case kFirstMember:
    case kKey:
      return "Expecting property name enclosed in double quotes";
    case kColon:
      return "Expecting ':' delimiter";
  }
  return nullptr;
}

bool json_needs_more(const char* p, const char* end) {
  JsonPrefix check;
  return check.needs_more(p, end);
}

}  // namespace velm
