// A raw deflate decoder (RFC 1951) that behaves, call for call, as the
// inflate() of zlib 1.2.13 to 1.3.1 (which decode alike) does when the zlib
// module drives it:
// decompressobj(-15).decompress(data, max_length) is one call here, with the
// whole of `data` in and max_length bytes of room out.
//
// What a caller can see of a call is the same: the output, the input
// consumed, the end of the stream, and which call fails with which message.
// Those follow from how zlib's state machine takes its input and stops:
//   - input is taken a byte at a time, only when a code needs more bits, so
//     after every decoded item fewer than 8 bits are held, and a call
//     consumes the bytes up to the bit after its last item, rounded up;
//   - a call whose output fills up still decodes one more item (a literal,
//     or a whole length/distance pair with its extra bits), written by the
//     next call; a match that does not fit is left pending; "invalid
//     distance too far back" is found when a match is copied, so such an
//     item fails the next call;
//   - after an end-of-block the next block's header is read at once (for a
//     dynamic block its code lengths and tables too), whatever room is left;
//     the end of the last block ends the stream even with the output full;
//   - an invalid code is found after as many bits as zlib's table entry for
//     it spans, and input that runs out inside an item is all consumed (its
//     bits held) without an error;
//   - after an error every call fails again with the same message.
//
// The decoding runs in two parts. A slow path steps through the states one
// item at a time, taking input byte by byte. A fast loop takes over while
// there is plenty of input and room: a 64-bit bit buffer refilled a word at
// a time without branches, table entries that give a length with its extra
// bits, two literals, or a literal and a length at once (so that a literal
// before a match takes the way of a match, and the loop's branches follow
// the text's items less), matches copied a word at a time. It decodes only
// items that the slow path would decode in the same call, and when it stops
// it hands back every whole byte it took but did not use, so the slow path
// goes on from exactly the same state.
//
// The output is decoded into the inflater's own buffer, behind the last
// 32 KiB of output (the window that matches reach into), and copied out; a
// call with more room than the buffer has goes on in the same manner after
// the window is moved back to the buffer's start. copy_from copies the
// state and the window, and the copy goes on exactly as the original would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velm {

class Inflater {
 public:
  enum class Result { kOk, kStreamEnd, kError, kNoMemory };

  Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater();

  // Makes this inflater a copy of `other`: its state and window. False when
  // out of memory (this one is then reset).
  bool copy_from(const Inflater& other);

  // Back to the start of a stream (as inflateReset). The buffer is kept.
  void reset();

  // One call. `out_len` must be at least 1. Sets the bytes of `in` consumed
  // and the bytes written to `out`; on kError, message() says why (and what
  // was written is to be dropped). kNoMemory: the buffer could not be
  // allocated, and nothing was done.
  Result inflate(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len, size_t* consumed, size_t* produced);

  // The message of the error, as zlib words it.
  const char* message() const { return msg_; }

  // The fast loop is built twice: plainly, and for processors with BMI2
  // (shifts by a register's count in one instruction), which runs where the
  // processor has it. For the tests, which compare the two: asks for the
  // BMI2 build (where there is one) or the plain one, for every inflater
  // from then on; returns whether the BMI2 build runs.
  static bool use_bmi2(bool wanted);

  using Entry = uint32_t;  // a decoding table entry (see inflate.cpp)
  // The bits that index the root tables of literal/length and distance codes.
  static constexpr unsigned kLitRoot = 11, kDistRoot = 8;
  // The tables' sizes: a root table, and room for a sub-table of at most
  // 2^(15 - root) entries for every code longer than the root.
  static constexpr unsigned kLitSize = (1u << kLitRoot) + 286 * (1u << (15 - kLitRoot));
  static constexpr unsigned kDistSize = (1u << kDistRoot) + 30 * (1u << (15 - kDistRoot));

 private:
  enum Mode : uint8_t {
    kType, kStored, kCopy, kTable, kLenLens, kCodeLens, kLen, kLenExt, kDist, kDistExt, kMatch, kLit, kDone, kBad
  };
  enum Stop { kNeedInput, kFull, kEnd, kFail };

  Stop decode(const uint8_t*& in, const uint8_t* in_end, size_t room);
  bool allocate(size_t size);

  // The output buffer: the window, then room for output.
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t wpos_ = 0;     // where the next byte goes
  uint64_t total_ = 0;  // bytes output since the stream began

  // Decoding state, as zlib keeps it.
  Mode mode_ = kType;
  bool last_ = false;
  bool fixed_ = false;
  unsigned bits_ = 0;
  uint64_t hold_ = 0;
  unsigned length_ = 0, offset_ = 0, extra_ = 0;
  unsigned nlen_ = 0, ndist_ = 0, ncode_ = 0, have_ = 0;
  const char* msg_ = nullptr;
  uint16_t lens_[320] = {};
  // The tables of the current dynamic block: the code-length code, then the
  // literal/length and distance codes.
  uint16_t codelen_[128] = {};
  // The literal/length table, then the distance table, kLitSize entries
  // after its start (a fixed offset, so that one pointer reaches both).
  Entry tables_[kLitSize + kDistSize];
};

}  // namespace velm
