// The CRC-32 of gzip members; see crc32.h.
#include "common/crc32.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define VELM_CRC_CLMUL 1
#endif

namespace velm {
namespace {

#ifdef VELM_CRC_CLMUL
__attribute__((target("pclmul,sse2"))) inline __m128i fold128(__m128i x, __m128i next, __m128i k) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The CRC register (without the final inversion) after the blocks of
// [p, p + n) from register `crc`; n is a multiple of 16 and at least 64.
// Four lanes are folded 64 bytes at a time, then one lane 16 bytes at a
// time, and the 128 bits left are reduced to 32 (Barrett reduction).
__attribute__((target("pclmul,sse2"))) uint32_t crc32_blocks(const unsigned char* p, size_t n, uint32_t crc) {
  // Bit-reflected constants of the gzip polynomial P: powers of x modulo P
  // for folding by 512 bits and by 128 bits and for reducing 64 bits to 32,
  // then P and its Barrett constant floor(x^64 / P).
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  p += 64;
  n -= 64;
  while (n >= 64) {
    x1 = fold128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k1k2);
    x2 = fold128(x2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), k1k2);
    x3 = fold128(x3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), k1k2);
    x4 = fold128(x4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), k1k2);
    p += 64;
    n -= 64;
  }
  x1 = fold128(x1, x2, k3k4);
  x1 = fold128(x1, x3, k3k4);
  x1 = fold128(x1, x4, k3k4);
  while (n >= 16) {
    x1 = fold128(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k3k4);
    p += 16;
    n -= 16;
  }
  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  // 64 bits to 32.
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, low32);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k5, 0x00), x2);
  // Barrett reduction.
  x2 = _mm_and_si128(x1, low32);
  x2 = _mm_clmulepi64_si128(x2, poly, 0x10);
  x2 = _mm_and_si128(x2, low32);
  x2 = _mm_clmulepi64_si128(x2, poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(x1, 4)));
}

bool have_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return yes;
}
#endif

}  // namespace

uLong crc32_extend(uLong crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef VELM_CRC_CLMUL
  if (n >= 64 && have_clmul()) {
    const size_t whole = n & ~static_cast<size_t>(15);
    crc = ~crc32_blocks(p, whole, ~static_cast<uint32_t>(crc)) & 0xFFFFFFFFul;
    p += whole;
    n -= whole;
  }
#endif
  // zlib's crc32 takes at most an unsigned int of bytes at a time.
  while (n > 0) {
    const uInt c = static_cast<uInt>(n > (1u << 30) ? (1u << 30) : n);
    crc = crc32(crc, p, c);
    p += c;
    n -= c;
  }
  return crc;
}

}  // namespace velm
