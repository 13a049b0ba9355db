// UTF-8 validation (sixteen bytes at a time where the processor allows) and
// conversions between byte and character positions.
#include "decoding/utf8.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELM_UTF8_BLOCKS 1
#endif

namespace velm {
namespace utf8 {

namespace {

// One character at a time, as the host's decoder reads them.
Check validate_scalar(const unsigned char* p, const unsigned char* end, size_t* chars) {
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

#ifdef VELM_UTF8_BLOCKS
// Blocks of 16 bytes checked together. Each byte is classified with the
// byte before it through three 16-entry tables (the high and low half of
// the previous byte, the high half of this one): a bit that survives in
// all three names an error, except bit 7 (two continuation bytes in a
// row), which must be set exactly where the byte is the third or fourth
// of a character.
constexpr uint8_t kTooShort = 1 << 0;      // lead or ASCII expected, continuation missing
constexpr uint8_t kTooLong = 1 << 1;       // continuation after ASCII
constexpr uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // continuation after continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define VELM_B(x) static_cast<char>(x)

// Checks the whole 16-byte blocks at the start of [p, p + n). Returns
// false when one of them holds bytes that can never decode; else sets
// *done to the bytes checked and *cont to the continuation bytes among
// them. A character cut by the end of the last block is left for the
// caller to check.
__attribute__((target("ssse3"))) bool check_blocks(const unsigned char* p, size_t n, size_t* done, size_t* cont) {
  const __m128i first_high = _mm_setr_epi8(
      // 0_______: ASCII
      VELM_B(kTooLong), VELM_B(kTooLong), VELM_B(kTooLong), VELM_B(kTooLong), VELM_B(kTooLong),
      VELM_B(kTooLong), VELM_B(kTooLong), VELM_B(kTooLong),
      // 10______: continuation
      VELM_B(kTwoConts), VELM_B(kTwoConts), VELM_B(kTwoConts), VELM_B(kTwoConts),
      // 1100____, 1101____: 2-byte lead
      VELM_B(kTooShort | kOverlong2), VELM_B(kTooShort),
      // 1110____: 3-byte lead
      VELM_B(kTooShort | kOverlong3 | kSurrogate),
      // 1111____: 4-byte lead
      VELM_B(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  const __m128i first_low = _mm_setr_epi8(
      VELM_B(kCarry | kOverlong3 | kOverlong2 | kOverlong4),  // ____0000
      VELM_B(kCarry | kOverlong2),                              // ____0001
      VELM_B(kCarry), VELM_B(kCarry),                           // ____001_
      VELM_B(kCarry | kTooLarge),                               // ____0100
      VELM_B(kCarry | kTooLarge | kTooLarge1000), VELM_B(kCarry | kTooLarge | kTooLarge1000),
      VELM_B(kCarry | kTooLarge | kTooLarge1000), VELM_B(kCarry | kTooLarge | kTooLarge1000),
      VELM_B(kCarry | kTooLarge | kTooLarge1000), VELM_B(kCarry | kTooLarge | kTooLarge1000),
      VELM_B(kCarry | kTooLarge | kTooLarge1000), VELM_B(kCarry | kTooLarge | kTooLarge1000),
      VELM_B(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),  // ____1101
      VELM_B(kCarry | kTooLarge | kTooLarge1000), VELM_B(kCarry | kTooLarge | kTooLarge1000));
  const __m128i second_high = _mm_setr_epi8(
      // 0_______
      VELM_B(kTooShort), VELM_B(kTooShort), VELM_B(kTooShort), VELM_B(kTooShort), VELM_B(kTooShort),
      VELM_B(kTooShort), VELM_B(kTooShort), VELM_B(kTooShort),
      // 1000____
      VELM_B(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
      // 1001____
      VELM_B(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
      // 101_____
      VELM_B(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      VELM_B(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      // 11______
      VELM_B(kTooShort), VELM_B(kTooShort), VELM_B(kTooShort), VELM_B(kTooShort));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_setzero_si128();
  const __m128i third_from = _mm_set1_epi8(VELM_B(0xE0 - 0x80));
  const __m128i fourth_from = _mm_set1_epi8(VELM_B(0xF0 - 0x80));
  const __m128i bit7 = _mm_set1_epi8(VELM_B(0x80));
  const __m128i cont_limit = _mm_set1_epi8(VELM_B(0xC0));
  const __m128i ones = _mm_set1_epi8(1);
  __m128i prev = zero, error = zero, conts = zero;
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (!_mm_movemask_epi8(_mm_or_si128(cur, prev))) {
      // ASCII after ASCII: nothing to check.
      prev = cur;
      continue;
    }
    const __m128i prev1 = _mm_alignr_epi8(cur, prev, 15);
    const __m128i special =
        _mm_and_si128(_mm_and_si128(_mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                                    _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, nibble))),
                      _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(cur, 4), nibble)));
    // The third byte of a 3- or 4-byte character, or the fourth of a 4-byte one.
    const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(cur, prev, 14), third_from);
    const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(cur, prev, 13), fourth_from);
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), bit7);
    error = _mm_or_si128(error, _mm_xor_si128(must_continue, special));
    // Signed compare: 0x80..0xBF are the bytes below (signed) 0xC0.
    conts = _mm_add_epi64(conts, _mm_sad_epu8(_mm_and_si128(_mm_cmplt_epi8(cur, cont_limit), ones), zero));
    prev = cur;
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(error, zero)) != 0xFFFF) return false;
  *done = i;
  *cont = static_cast<size_t>(_mm_cvtsi128_si64(conts)) +
          static_cast<size_t>(_mm_cvtsi128_si64(_mm_srli_si128(conts, 8)));
  return true;
}
#undef VELM_B

bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

Check validate(const char* data, size_t n, size_t* chars) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
#ifdef VELM_UTF8_BLOCKS
  size_t done = 0, cont = 0;
  if (n >= 64 && have_ssse3() && check_blocks(p, n, &done, &cont)) {
    // Whole characters up to b; the one that the last block may cut, and
    // the rest, one at a time.
    size_t b = done;
    while (b > done - 3 && (p[b - 1] & 0xC0) == 0x80) --b;
    if (p[b - 1] >= 0xC0) --b;
    for (size_t i = b; i < done; ++i) cont -= (p[i] & 0xC0) == 0x80;
    size_t tail = 0;
    Check c = validate_scalar(p + b, p + n, &tail);
    if (c == Check::kValid) *chars = b - cont + tail;
    return c;
  }
  // Bytes that do not decode (or a short text): the whole text one
  // character at a time, for the exact outcome.
#endif
  return validate_scalar(p, p + n, chars);
}

}  // namespace utf8
}  // namespace velm
