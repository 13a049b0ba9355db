// The compressor's state, shared by the match finder (deflate.cpp) and the
// block writer (deflate_trees.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encoding/deflate.h"

namespace velm {
namespace deflate_detail {

constexpr unsigned kWSize = 32768;               // the window: matches reach this far back at most
constexpr unsigned kWMask = kWSize - 1;
constexpr unsigned kWindowSize = 2 * kWSize;     // input is held in twice that, slid by kWSize
constexpr unsigned kHashSize = 32768;            // 15 hash bits (memLevel 8)
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr unsigned kMaxDist = kWSize - kMinLookahead;
constexpr unsigned kTooFar = 4096;               // a match of 3 farther than this is not worth it
constexpr unsigned kMaxChain = 4096;
constexpr unsigned kGoodLength = 32;             // from this previous length on, a quarter of the chain
constexpr unsigned kLitBufSize = 16384;          // memLevel 8
constexpr unsigned kSymEnd = kLitBufSize - 1;    // a block holds at most this many symbols

constexpr int kLengthCodes = 29;
constexpr int kLiterals = 256;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;
constexpr int kDCodes = 30;
constexpr int kBLCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kMaxBits = 15;
constexpr int kEndBlock = 256;

// Room for output: a call returns early once this much is gathered, and
// the buffer holds that plus the largest block and a flush's markers.
constexpr size_t kOutLimit = 128 * 1024;
constexpr size_t kOutCap = kOutLimit + 128 * 1024;

// Bytes in common at a and b, at most kMaxMatch; both may be read up to 8
// bytes past the end of the common part.
inline unsigned common_length(const unsigned char* a, const unsigned char* b) {
  unsigned n = 0;
  while (n < kMaxMatch) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    uint64_t d = x ^ y;
    if (d) {
      n += static_cast<unsigned>(__builtin_ctzll(d)) >> 3;
      return n < kMaxMatch ? n : kMaxMatch;
    }
    n += 8;
  }
  return kMaxMatch;
}

// A node of a Huffman tree, with zlib's sharing: the frequency gives way to
// the code, the parent to the length.
struct TreeNode {
  uint16_t fc;  // frequency, then code
  uint16_t dl;  // parent, then bit length
};

struct StaticTree {
  const TreeNode* tree;
  const int* extra_bits;
  int extra_base;
  int elems;
  int max_length;
};

struct TreeDesc {
  TreeNode* dyn_tree;
  int max_code;
  const StaticTree* stat;
};

enum BlockState { kNeedMore, kBlockDone, kFinishStarted, kFinishDone };

}  // namespace deflate_detail

// The next positions down a hash chain from a position: zlib's prev[] link
// and the three after it, so that a walk fetches four candidates at once.
// They are what following prev[] would give, for as long as the chain stays
// within the window, which is as far as a walk goes.
constexpr int kLinks = 8;
struct ChainLinks {
  uint16_t next[kLinks];
};

// The outcome of a search made ahead, at the position after the current one.
struct Ahead {
  unsigned pos;        // the position it is for
  unsigned pos_found;  // where the match is, when found
  unsigned length;     // the length the search gave
  bool valid;          // pos's string is in the hash and this is its outcome
  bool searched;       // a search was made there at all
  bool found;          // it found a match longer than the one before
};

// What a worker's search at a position found (deflate_plan.cpp): the start
// length it searched with (0: none), the length it gave and, when it found
// a longer match, its distance.
struct SearchNote {
  uint16_t prev_length;
  uint16_t length;
  uint16_t dist;
};

struct SearchPlan;

struct Deflater {
  // Window and hash chains, as zlib lays them out, positions relative to the window.
  unsigned char window[deflate_detail::kWindowSize + 16];  // tail: room for 8-byte loads
  uint16_t head[deflate_detail::kHashSize];
  ChainLinks links[deflate_detail::kWSize];

  unsigned strstart;
  long block_start;
  unsigned lookahead;
  unsigned insert;
  unsigned match_length;
  unsigned prev_length;
  unsigned match_start;
  unsigned prev_match;
  bool match_available;
  Ahead ahead;
  uint64_t total_in;    // bytes taken into the window since the stream began
  uint64_t trust_from;  // notes are used from this stream position on (none in the window after a flush)
  // While the parse follows notes, the strings it passes are not put into
  // the hash: from `hashed` on (a window position) they go in only when the
  // compressor has to search itself. `hash_gone`: no position in the hash
  // is still in the window.
  bool chains_behind;
  bool hash_gone;
  unsigned hashed;
  SearchPlan* plan;     // searches made ahead on worker threads, if any
  // The notes of the chunk searched last asked for: positions ready_lo to
  // ready_hi (a stream position p's note is ready_notes[p - ready_lo]).
  const SearchNote* ready_notes;
  uint64_t ready_lo, ready_hi;

  // Input of the current call.
  const unsigned char* next_in;
  size_t avail_in;

  // The block being gathered.
  uint16_t sym_dist[deflate_detail::kLitBufSize];
  uint8_t sym_lc[deflate_detail::kLitBufSize];
  unsigned sym_next;
  deflate_detail::TreeNode dyn_ltree[deflate_detail::kHeapSize];
  deflate_detail::TreeNode dyn_dtree[2 * deflate_detail::kDCodes + 1];
  deflate_detail::TreeNode bl_tree[2 * deflate_detail::kBLCodes + 1];
  deflate_detail::TreeDesc l_desc, d_desc, bl_desc;
  uint16_t bl_count[deflate_detail::kMaxBits + 1];
  int heap[2 * deflate_detail::kLCodes + 1];
  int heap_len, heap_max;
  uint8_t depth[2 * deflate_detail::kLCodes + 1];
  unsigned long opt_len, static_len;

  // Output: whole bytes in `out`, up to 63 more bits in `bit_buf`.
  unsigned char* out;
  size_t out_size;
  uint64_t bit_buf;
  int bit_count;

  int last_flush;  // of the previous call, -1 when it returned early
  bool finished;   // the last block is written
  bool stalled;    // the previous call returned early
};

namespace deflate_detail {

// deflate_trees.cpp
void trees_init(Deflater* s);
void init_block(Deflater* s);
void flush_block(Deflater* s, const unsigned char* buf, unsigned long stored_len, bool last);
void stored_block(Deflater* s, const unsigned char* buf, unsigned long stored_len, bool last);
void align_block(Deflater* s);
void flush_bits(Deflater* s);
const SearchNote* plan_note(Deflater* s, uint64_t pos);  // deflate_plan.cpp

// The note of a search made ahead at stream position `pos`, when the plan
// has one: at once from the chunk asked for last, else from the plan.
inline const SearchNote* note_at(Deflater* s, uint64_t pos) {
  if (pos - s->ready_lo < s->ready_hi - s->ready_lo) return s->ready_notes + (pos - s->ready_lo);
  return plan_note(s, pos);
}
extern uint8_t g_length_code[256];
extern uint8_t g_dist_code[512];

inline unsigned dist_code(unsigned dist) { return dist < 256 ? g_dist_code[dist] : g_dist_code[256 + (dist >> 7)]; }

inline bool tally_lit(Deflater* s, unsigned c) {
  s->sym_dist[s->sym_next] = 0;
  s->sym_lc[s->sym_next] = static_cast<uint8_t>(c);
  ++s->sym_next;
  ++s->dyn_ltree[c].fc;
  return s->sym_next == kSymEnd;
}

inline bool tally_dist(Deflater* s, unsigned dist, unsigned len_minus_min) {
  s->sym_dist[s->sym_next] = static_cast<uint16_t>(dist);
  s->sym_lc[s->sym_next] = static_cast<uint8_t>(len_minus_min);
  ++s->sym_next;
  ++s->dyn_ltree[g_length_code[len_minus_min] + kLiterals + 1].fc;
  ++s->dyn_dtree[dist_code(dist - 1)].fc;
  return s->sym_next == kSymEnd;
}

}  // namespace deflate_detail
}  // namespace velm
