// A raw deflate compressor that makes, byte for byte, what zlib 1.2.13 makes
// at level 9 with a 32 KiB window, memLevel 8 and the default strategy, for
// the same input handed over in any pieces and with the same flush calls.
//
// It keeps zlib's model of a stream: input is taken into a 64 KiB window
// that slides by 32 KiB, matches are searched in hash chains of up to 4,096
// positions with lazy evaluation, and a block is ended when 16,383 symbols
// are buffered, when the stream is flushed and at the finish; the block is
// stored, fixed or dynamic, whichever is shortest, with zlib's tree
// construction. Everything that decides a byte of output follows zlib's
// rules, including where those depend on when input arrived (the window
// slide, the strings left out of the hash at a flush).
//
// Needs no GIL and touches no Python object; one compressor is used by one
// thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>

namespace velm {

// Flush modes, with zlib's numbers.
enum DeflateFlush {
  kDeflateNoFlush = 0,
  kDeflatePartialFlush = 1,
  kDeflateSyncFlush = 2,
  kDeflateFullFlush = 3,
  kDeflateFinish = 4,
  kDeflateBlock = 5,
};

// Results of deflate_run, with zlib's numbers.
enum DeflateStatus {
  kDeflateOk = 0,
  kDeflateStreamEnd = 1,
  kDeflateStreamError = -2,
  kDeflateBufError = -5,
};

struct Deflater;

// A new compressor, or null when out of memory.
Deflater* deflater_new() noexcept;
void deflater_free(Deflater* d) noexcept;

// One call of zlib's deflate(): takes input from *next_in / *avail_in
// (advancing them) and compresses it with `flush`. The output gathers in the
// compressor (deflater_output); the call returns early, with input left or
// the flush unfinished, once that output reaches a limit, and is then to be
// made again with the same flush after the output was taken. deflater_more
// tells whether it returned early.
int deflater_run(Deflater* d, const unsigned char** next_in, size_t* avail_in, int flush) noexcept;
bool deflater_more(const Deflater* d) noexcept;

// Announces the next `n` bytes of input, `text`, so that `threads` worker
// threads search them ahead while the compressor goes on; the output stays
// the same. The first announcement starts the workers, over the input that
// follows what the compressor has taken; each later one (until
// deflater_plan_end, which stops and joins them) is of the input right after
// the text announced before, and is searched as soon as a worker is free.
// The text is copied. Returns false when nothing was announced: no worker
// could be started, or, after a first announcement, out of memory, after
// which the plan takes no more text.
bool deflater_plan(Deflater* d, const unsigned char* text, size_t n, int threads) noexcept;
void deflater_plan_end(Deflater* d) noexcept;

// Makes a fork wait until no plan is being opened or closed, so that the
// child finds the workers' bookkeeping whole (and starts workers of its own).
// A fork's handlers registered later run before these: they may wait for
// plans to close. Once per process; false when that failed.
bool deflater_fork_handlers() noexcept;

// The output made so far and not yet taken; deflater_take drops it.
const unsigned char* deflater_output(const Deflater* d, size_t* size) noexcept;
void deflater_take(Deflater* d) noexcept;

}  // namespace velm
