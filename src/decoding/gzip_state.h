// The gzip reader's state: one plain value, the part of each of its layers
// (gzip_padded_input.h, gzip_member.h, gzip_buffered.h) that changes as it
// reads, apart from the inflater's own state. Reading ahead keeps a copy of
// it and puts it back with one assignment.
#pragma once
#include <cstddef>
#include <string>

#include "common/ref.h"

namespace velm {
namespace gzip_read {

constexpr Py_ssize_t kBufferSize = 8192;  // io.DEFAULT_BUFFER_SIZE

// gzip._PaddedFile: _buffer is pad[poff:poff + plength] (bytes), which ends
// where pad does, or pobj (another object); pread < 0 stands for
// _read = None.
struct PaddedState {
  std::string pad;
  size_t poff = 0;
  Ref pobj;
  Py_ssize_t plength = 0;
  Py_ssize_t pread = 0;
};

// gzip._GzipReader: the end of the current member's stream was reached, a
// member header comes next, the CRC-32 and length of the member's data so
// far, the position in the data of all members, and _last_mtime, the MTIME
// of the last member header read whole (none before the first).
struct MemberState {
  bool zeof = false;
  bool new_member = true;
  unsigned long crc = 0;
  unsigned long long stream_size = 0;
  Py_ssize_t member_pos = 0;
  bool have_mtime = false;
  unsigned long last_mtime = 0;
};

// io.BufferedReader: its buffer, the position in it, the end of what it
// holds (-1: nothing), the raw position it matches, and the absolute
// position (-1: unknown).
struct BufferedState {
  char buffer[kBufferSize] = {};
  Py_ssize_t pos = 0;
  Py_ssize_t raw_pos = 0;
  Py_ssize_t read_end = -1;
  Py_ssize_t abs_pos = 0;
};

struct GzipState {
  PaddedState padded;
  MemberState member;
  BufferedState buffered;
};

}  // namespace gzip_read
}  // namespace velm
