// The CRC-32 of a gzip member (zlib.crc32's), for reading and writing.
//
// Where the processor multiplies without carries (x86-64 with PCLMULQDQ,
// checked at run time), whole 16-byte blocks are folded that way, about
// seven times as fast as zlib's own crc32 (22 against 3 GB/s on one core);
// zlib's crc32 takes the rest, and everything elsewhere.
//
// Why: measured against zlib's crc32 alone, two Release builds side by side
// (bench/compare_builds.py --full --shapes huge,seeded,cjk, 15 rounds
// alternating, pinned to two cores of a loaded 8-core machine), the reading
// time without over the time with, medians, records kept as dicts / as
// Documents: 1.25 MB strings 1.08 / 1.06, CJK text 1.03 / 1.03, the seeded
// documents 1.03 / 0.99. Writing computes it beside a level-9 deflate,
// about a hundred times slower, where it costs little either way.
#pragma once
#include <zlib.h>

#include <cstddef>

namespace velm {

// The CRC-32 `crc` of some bytes extended by the `n` bytes at `data`, as
// zlib.crc32(data, crc) gives it.
uLong crc32_extend(uLong crc, const void* data, size_t n);

}  // namespace velm
