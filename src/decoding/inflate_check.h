// The choice between the gzip reader's own inflater and zlib, made when the
// module loads; and calls of the inflater as the zlib module makes them.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "decoding/inflate.h"

namespace velm {

// Whether the host's zlib is one whose calls the inflater reproduces: its
// run-time version is one it knows, and streams that put zlib's rules on a
// call's boundary give the same outcomes call for call. 1 or 0; -1 with an
// exception set when the comparison itself failed.
int inflater_agrees_with_host();

// Whether the environment asks the reader to call zlib
// (VELM_CODER_INFLATER=zlib).
bool zlib_chosen();

// The outcome of one decompress call.
struct InflateOutcome {
  std::string out;
  size_t left = 0;  // input not consumed
  bool eof = false;
  bool failed = false;
  std::string error;  // the zlib.error's text, when failed
  bool operator==(const InflateOutcome& o) const;
};

// decompressobj(-15).decompress(data, max_length) with the inflater, into
// `o` (empty); max_length 0 is no limit. False when out of memory.
bool run_inflater(Inflater& inf, const uint8_t* in, size_t in_len, size_t max_length, InflateOutcome& o);

}  // namespace velm
