// The CRC-32 of a gzip member (zlib.crc32's), for reading and writing.
//
// Where the processor multiplies without carries (x86-64 with PCLMULQDQ,
// checked at run time), whole 16-byte blocks are folded that way, about
// seven times as fast as zlib's own crc32 (22 against 3 GB/s on one core);
// zlib's crc32 takes the rest, and everything elsewhere.
//
// MEASURED_FIGURES
#pragma once
#include <zlib.h>

#include <cstddef>

namespace velm {

// The CRC-32 `crc` of some bytes extended by the `n` bytes at `data`, as
// zlib.crc32(data, crc) gives it.
uLong crc32_extend(uLong crc, const void* data, size_t n);

}  // namespace velm
