// The match finder and the stream of the compressor (see deflate.h).
#include "encoding/deflate.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "encoding/deflate_internal.h"

namespace velm {

using namespace deflate_detail;

namespace {

// The hash of the three bytes at p: 15 bits, each byte shifted by 5 from the
// next, so that it depends on those three bytes only.
inline unsigned hash3(const unsigned char* p) {
  return ((static_cast<unsigned>(p[0]) << 10) ^ (static_cast<unsigned>(p[1]) << 5) ^ p[2]) & (kHashSize - 1);
}

// Links position `pos` in front of `head` in its chain: its next
// positions are head and the first ones after head.
inline void link_before(Deflater* s, unsigned pos, unsigned head) {
  const ChainLinks after = s->links[head & kWMask];
  ChainLinks& l = s->links[pos & kWMask];
  l.next[0] = static_cast<uint16_t>(head);
  for (int k = 1; k < kLinks; ++k) l.next[k] = after.next[k - 1];
}

// Puts position `pos` at the head of its chain; returns the old head.
inline unsigned insert_string(Deflater* s, unsigned pos) {
  unsigned h = hash3(s->window + pos);
  unsigned head = s->head[h];
  link_before(s, pos, head);
  s->head[h] = static_cast<uint16_t>(pos);
  return head;
}

void clear_hash(Deflater* s) {
  std::memset(s->head, 0, sizeof s->head);
  s->ahead.valid = false;
  s->chains_behind = false;
  s->hash_gone = false;
}

// Puts into the hash the strings that the parse passed while it followed
// notes, so that the chains are what inserting every string in turn makes:
// all positions before strstart. Positions a whole window back or more are
// never candidates again, and are left out.
void catch_up(Deflater* s) {
  s->chains_behind = false;
  unsigned from = s->hashed;
  if (s->hash_gone) {
    std::memset(s->head, 0, sizeof s->head);
    s->hash_gone = false;
  }
  if (s->strstart > kWSize && from < s->strstart - kWSize) from = s->strstart - kWSize;
  for (unsigned p = from; p < s->strstart; ++p) insert_string(s, p);
}

// After the window moved down by kWSize: positions move with it, those that
// fall out become 0, the end of every chain. A link past a 0 is never
// followed, so the links stay each other's successors.
void slide_hash(Deflater* s) {
  s->ahead.valid = false;
  if (s->chains_behind) {
    if (s->hash_gone || s->hashed <= kWSize) {
      // Everything in the hash falls out of the window: it is emptied when
      // next needed instead.
      s->hash_gone = true;
      s->hashed = 0;
      return;
    }
    s->hashed -= kWSize;
  }
  for (unsigned n = 0; n < kHashSize; n++) {
    unsigned m = s->head[n];
    s->head[n] = static_cast<uint16_t>(m >= kWSize ? m - kWSize : 0);
  }
  for (unsigned n = 0; n < kWSize; n++) {
    for (int k = 0; k < kLinks; ++k) {
      unsigned m = s->links[n].next[k];
      s->links[n].next[k] = static_cast<uint16_t>(m >= kWSize ? m - kWSize : 0);
    }
  }
}

inline uint16_t load16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// One walk along a hash chain: the first of the longest matches longer than
// best_len among at most `left` candidates, none at or below `limit`,
// stopping at one of `nice` bytes. `anchor` is the last candidate looked at:
// the next four follow from its links, fetched at once. The state after
// `snap_at` candidates is kept aside.
struct Walk {
  const unsigned char* scan;
  unsigned anchor;
  unsigned limit;
  unsigned left;
  unsigned visited;
  unsigned best_len;
  unsigned best_pos;
  unsigned nice;
  uint16_t scan_start;  // the first two bytes at scan
  uint16_t scan_end;    // the two bytes at scan + best_len - 1
  bool found;
  bool snapped;
  bool snap_found;
  unsigned snap_at;
  unsigned snap_len;
  unsigned snap_pos;
};

// Looks at candidate `c`; false when the walk stops there, at a match of
// the nice length.
inline bool examine(Walk& w, const unsigned char* window, unsigned c) {
  const unsigned char* match = window + c;
  bool go_on = true;
  // Cheap tests first: the two bytes that would make the match longer, and
  // the first two (the third agrees when they do, the hash being equal).
  if (((load16(match + w.best_len - 1) ^ w.scan_end) | (load16(match) ^ w.scan_start)) == 0) {
    unsigned len = common_length(w.scan, match);
    if (len > w.best_len) {
      w.best_pos = c;
      w.best_len = len;
      w.found = true;
      go_on = len < w.nice;
      w.scan_end = load16(w.scan + len - 1);
    }
  }
  if (++w.visited == w.snap_at) {
    w.snapped = true;
    w.snap_found = w.found;
    w.snap_len = w.best_len;
    w.snap_pos = w.best_pos;
  }
  return go_on;
}

// The next (up to) four candidates after the anchor; false when the walk
// has ended.
inline bool walk_group(Walk& w, const unsigned char* window, const ChainLinks* links) {
  const ChainLinks l = links[w.anchor & kWMask];
  for (int k = 0; k < kLinks; ++k) {
    unsigned c = l.next[k];
    if (c <= w.limit || --w.left == 0) return false;
    if (!examine(w, window, c)) return false;
  }
  w.anchor = l.next[kLinks - 1];
  return true;
}

// Starts a walk at `pos` from the chain's head `cur_match` (looked at at
// once); false when it ended there.
inline bool start_walk(Walk& w, const Deflater* s, unsigned pos, unsigned cur_match, unsigned prev_length,
                       unsigned nice) {
  w.scan = s->window + pos;
  w.anchor = cur_match;
  w.limit = pos > kMaxDist ? pos - kMaxDist : 0;
  w.left = prev_length >= kGoodLength ? kMaxChain >> 2 : kMaxChain;
  w.visited = 0;
  w.best_len = prev_length;
  w.best_pos = 0;
  w.nice = nice;
  w.scan_start = load16(w.scan);
  w.scan_end = load16(w.scan + prev_length - 1);
  w.found = false;
  w.snapped = false;
  w.snap_at = 0;
  return examine(w, s->window, cur_match);
}

// The longest match at strstart along the chain from `cur_match`: the first
// of the longest, longer than prev_length, among at most kMaxChain
// candidates (a quarter of them after a match of kGoodLength or more), no
// farther than kMaxDist, stopping at one as long as the lookahead allows.
// Sets match_start when it finds one; returns at most the lookahead.
unsigned longest_match(Deflater* s, unsigned cur_match) {
  Walk w;
  bool on = start_walk(w, s, s->strstart, cur_match, s->prev_length, s->lookahead < kMaxMatch ? s->lookahead : kMaxMatch);
  while (on) on = walk_group(w, s->window, s->links);
  if (w.found) s->match_start = w.best_pos;
  return w.best_len <= s->lookahead ? w.best_len : s->lookahead;
}

// The searches at strstart (p) and p + 1 together, their walks interleaved
// so that each hides the other's memory latency. Called where both are
// certain to be made: no match is pending at p (prev_length is 2), so the
// parse goes on to p + 1 whatever p finds, and the lookahead is long enough
// for neither to be cut short nor the window to be filled in between.
// What p + 1 finds depends on p's result only through the start of the
// best length (p's length) and the chain budget (a quarter after a length of
// kGoodLength or more, which is a prefix of the same chain): its walk starts
// from length 2 and keeps what it had after a quarter of the chain, and is
// settled once p's length is known. Both strings are put into the hash;
// p + 1's outcome waits in `ahead` for the next iteration.
unsigned longest_match_pair(Deflater* s, unsigned head0, unsigned head1) {
  const unsigned p = s->strstart;
  Walk a, b;
  bool a_on = start_walk(a, s, p, head0, s->prev_length, kMaxMatch);
  bool b_on = start_walk(b, s, p + 1, head1, kMinMatch - 1, kMaxMatch);
  b.snap_at = kMaxChain >> 2;
  if (b.visited == b.snap_at) b.snapped = true, b.snap_found = b.found, b.snap_len = b.best_len, b.snap_pos = b.best_pos;
  while (a_on) {
    a_on = walk_group(a, s->window, s->links);
    if (b_on) b_on = walk_group(b, s->window, s->links);
  }
  // p's outcome, as the lazy loop takes it.
  if (a.found) s->match_start = a.best_pos;
  unsigned len = a.best_len;
  if (len == kMinMatch && p - s->match_start > kTooFar) len = kMinMatch - 1;

  // p + 1's, now that the length it starts from is known.
  Ahead& r = s->ahead;
  r.pos = p + 1;
  r.valid = true;
  r.searched = len < kMaxMatch;
  r.found = false;
  if (r.searched) {
    if (len >= kGoodLength) {
      if (b.snapped) {
        b.best_len = b.snap_len, b.best_pos = b.snap_pos, b.found = b.snap_found;
        b_on = false;
      } else if (b_on) {
        // As if the budget had been the quarter from the start: after v
        // candidates, kMaxChain / 4 - v + 1 decrements are left.
        b.left = (kMaxChain >> 2) - b.visited + 1;
      }
    }
    if (b.best_len <= len) {
      b.best_len = len;
      b.found = false;
    }
    b.scan_end = load16(b.scan + b.best_len - 1);
    while (b_on) b_on = walk_group(b, s->window, s->links);
    r.found = b.found;
    r.pos_found = b.best_pos;
    r.length = b.best_len;
  }
  return len;
}

// zlib's read_buf: copies up to `size` bytes of input to `buf`.
unsigned read_input(Deflater* s, unsigned char* buf, unsigned size) {
  size_t len = s->avail_in;
  if (len > size) len = size;
  if (len == 0) return 0;
  std::memcpy(buf, s->next_in, len);
  s->total_in += len;
  s->next_in += len;
  s->avail_in -= len;
  return static_cast<unsigned>(len);
}

// Takes input into the window until the lookahead is enough or the input
// is used up, first moving the upper half of the window down when the
// current position has come close to its end; strings left out of the hash
// at the last flush go in once their three bytes are there.
void fill_window(Deflater* s) {
  do {
    unsigned more = kWindowSize - s->lookahead - s->strstart;
    if (s->strstart >= kWSize + kMaxDist) {
      std::memcpy(s->window, s->window + kWSize, kWSize - more);
      s->match_start -= kWSize;
      s->strstart -= kWSize;
      s->block_start -= static_cast<long>(kWSize);
      if (s->insert > s->strstart) s->insert = s->strstart;
      slide_hash(s);
      more += kWSize;
    }
    if (s->avail_in == 0) break;
    unsigned n = read_input(s, s->window + s->strstart + s->lookahead, more);
    s->lookahead += n;
    if (s->lookahead + s->insert >= kMinMatch) {
      unsigned str = s->strstart - s->insert;
      while (s->insert) {
        unsigned h = hash3(s->window + str);
        link_before(s, str, s->head[h]);
        s->head[h] = static_cast<uint16_t>(str);
        str++;
        s->insert--;
        if (s->lookahead + s->insert < kMinMatch) break;
      }
    }
  } while (s->lookahead < kMinLookahead && s->avail_in != 0);
}

void flush_block_only(Deflater* s, bool last) {
  flush_block(s, s->block_start >= 0 ? s->window + static_cast<unsigned>(s->block_start) : nullptr,
              static_cast<unsigned long>(static_cast<long>(s->strstart) - s->block_start), last);
  s->block_start = s->strstart;
  flush_bits(s);
}

inline bool out_full(const Deflater* s) { return s->out_size >= kOutLimit; }

// The steps of deflate_lazy's loop where the parse follows notes, for as
// long as it can, on the state held in locals (the symbols' stores would
// otherwise make the compiler read it anew every time). Stops before a
// position that the loop itself has to decide: no note for the same start
// length, the lookahead short of a whole match, a search waiting in
// `ahead`. Returns true when it ended a block and the output is full.
bool follow_notes(Deflater* s) {
  if (s->strstart <= kMaxDist) return false;  // the window's first byte could be a chain's head (see below)
  if (s->ahead.valid && s->ahead.pos < s->strstart) s->ahead.valid = false;  // passed: never used
  const unsigned ahead_pos = s->ahead.valid ? s->ahead.pos : ~0u;
  const uint64_t total_in = s->total_in;
  const uint64_t trust = s->trust_from;
  const unsigned char* window = s->window;
  uint16_t* sym_dist = s->sym_dist;
  uint8_t* sym_lc = s->sym_lc;
  TreeNode* ltree = s->dyn_ltree;
  TreeNode* dtree = s->dyn_dtree;
  unsigned strstart = s->strstart, lookahead = s->lookahead;
  unsigned match_length = s->match_length, match_start = s->match_start;
  unsigned prev_match = s->prev_match, prev_length = s->prev_length;
  bool match_available = s->match_available;
  unsigned sym_next = s->sym_next;
  bool behind = s->chains_behind;
  unsigned hashed = s->hashed;
  auto store = [&] {
    s->strstart = strstart;
    s->lookahead = lookahead;
    s->match_length = match_length;
    s->match_start = match_start;
    s->prev_match = prev_match;
    s->prev_length = prev_length;
    s->match_available = match_available;
    s->sym_next = sym_next;
    s->chains_behind = behind;
    s->hashed = hashed;
  };
  while (lookahead >= kMinLookahead && strstart != ahead_pos) {
    const uint64_t pos = total_in - lookahead;  // strstart in the stream
    if (pos < trust) break;
    const SearchNote* note = note_at(s, pos);
    if (!note || note->prev_length != match_length) break;
    // The step at strstart, as deflate_lazy takes it from a note.
    prev_length = match_length;
    prev_match = match_start;
    if (!behind) {
      behind = true;
      hashed = strstart;
    }
    match_length = note->length;
    if (note->dist) match_start = strstart - note->dist;
    if (match_length == kMinMatch && strstart - match_start > kTooFar) match_length = kMinMatch - 1;
    if (prev_length >= kMinMatch && match_length <= prev_length) {
      const unsigned dist = strstart - 1 - prev_match;
      const unsigned lc = prev_length - kMinMatch;
      sym_dist[sym_next] = static_cast<uint16_t>(dist);
      sym_lc[sym_next] = static_cast<uint8_t>(lc);
      ++sym_next;
      ++ltree[g_length_code[lc] + kLiterals + 1].fc;
      ++dtree[dist_code(dist - 1)].fc;
      lookahead -= prev_length - 1;
      strstart += prev_length - 1;  // the match's strings wait for the catch-up
      prev_length = 0;
      match_available = false;
      match_length = kMinMatch - 1;
      if (sym_next == kSymEnd) {
        store();
        flush_block_only(s, false);
        sym_next = s->sym_next;
        if (out_full(s)) return true;
      }
    } else if (match_available) {
      const unsigned c = window[strstart - 1];
      sym_dist[sym_next] = 0;
      sym_lc[sym_next] = static_cast<uint8_t>(c);
      ++sym_next;
      ++ltree[c].fc;
      const bool bflush = sym_next == kSymEnd;
      if (bflush) {
        store();
        flush_block_only(s, false);
        sym_next = s->sym_next;
      }
      strstart++;
      lookahead--;
      if (bflush && out_full(s)) {
        store();
        return true;
      }
    } else {
      match_available = true;
      strstart++;
      lookahead--;
    }
  }
  store();
  return false;
}

// zlib's deflate_slow: lazy evaluation, a match kept only when the match at
// the next position is not longer.
BlockState deflate_lazy(Deflater* s, int flush) {
  for (;;) {
    if (s->lookahead < kMinLookahead) {
      fill_window(s);
      if (s->lookahead < kMinLookahead && flush == kDeflateNoFlush) return kNeedMore;
      if (s->lookahead == 0) break;
    }
    if (s->plan && s->lookahead >= kMinLookahead) {
      if (follow_notes(s)) return kNeedMore;
      if (s->lookahead < kMinLookahead) continue;
    }
    s->prev_length = s->match_length;
    s->prev_match = s->match_start;
    s->match_length = kMinMatch - 1;
    const SearchNote* note = nullptr;
    if (s->plan && s->lookahead >= kMinLookahead) {
      const uint64_t pos = s->total_in - s->lookahead;  // strstart in the stream
      if (pos >= s->trust_from) note = note_at(s, pos);
      if (note && note->prev_length != s->prev_length) note = nullptr;
    }
    if (note && s->strstart > kMaxDist && !(s->ahead.valid && s->ahead.pos == s->strstart)) {
      // Searched ahead from the same start length (or found to need no
      // search): the string at strstart waits to be put into the hash.
      // Closer to the window's start its first position, which the worker
      // takes for a string like any other, could be the chain's head.
      if (!s->chains_behind) {
        s->chains_behind = true;
        s->hashed = s->strstart;
      }
      s->match_length = note->length;
      if (note->dist) s->match_start = s->strstart - note->dist;
      if (s->match_length == kMinMatch && s->strstart - s->match_start > kTooFar) s->match_length = kMinMatch - 1;
    } else if (s->ahead.valid && s->ahead.pos == s->strstart) {
      // Searched with the position before (its string is in the hash).
      s->ahead.valid = false;
      if (s->ahead.searched) {
        if (s->ahead.found) s->match_start = s->ahead.pos_found;
        s->match_length = s->ahead.length;
        if (s->match_length == kMinMatch && s->strstart - s->match_start > kTooFar) s->match_length = kMinMatch - 1;
      }
    } else {
      if (s->chains_behind) catch_up(s);
      unsigned hash_head = 0;
      if (s->lookahead >= kMinMatch) hash_head = insert_string(s, s->strstart);
      if (hash_head != 0 && s->prev_length < kMaxMatch && s->strstart - hash_head <= kMaxDist && note) {
        s->match_length = note->length;
        if (note->dist) s->match_start = s->strstart - note->dist;
        if (s->match_length == kMinMatch && s->strstart - s->match_start > kTooFar) s->match_length = kMinMatch - 1;
      } else if (hash_head != 0 && s->prev_length < kMaxMatch && s->strstart - hash_head <= kMaxDist) {
        if (s->prev_length < kMinMatch && s->lookahead > kMinLookahead) {
          unsigned head1 = insert_string(s, s->strstart + 1);
          if (head1 != 0 && s->strstart + 1 - head1 <= kMaxDist) {
            s->match_length = longest_match_pair(s, hash_head, head1);
          } else {
            // p + 1 makes no search; its string is in the hash already.
            s->ahead = Ahead{s->strstart + 1, 0, 0, true, false, false};
            s->match_length = longest_match(s, hash_head);
            if (s->match_length == kMinMatch && s->strstart - s->match_start > kTooFar)
              s->match_length = kMinMatch - 1;
          }
        } else {
          s->match_length = longest_match(s, hash_head);
          if (s->match_length == kMinMatch && s->strstart - s->match_start > kTooFar) s->match_length = kMinMatch - 1;
        }
      }
    }
    if (s->prev_length >= kMinMatch && s->match_length <= s->prev_length) {
      unsigned max_insert = s->strstart + s->lookahead - kMinMatch;
      bool bflush = tally_dist(s, s->strstart - 1 - s->prev_match, s->prev_length - kMinMatch);
      // Every string of the match goes into the hash, except the last two
      // when the lookahead ends with the match.
      s->lookahead -= s->prev_length - 1;
      if (s->chains_behind) {
        // Inside a match every string goes in (the lookahead was a whole
        // match long): all wait for the catch-up.
        s->strstart += s->prev_length - 2;
        s->prev_length = 0;
      } else {
        s->prev_length -= 2;
        do {
          if (++s->strstart <= max_insert) insert_string(s, s->strstart);
        } while (--s->prev_length != 0);
      }
      s->match_available = false;
      s->match_length = kMinMatch - 1;
      s->strstart++;
      if (bflush) {
        flush_block_only(s, false);
        if (out_full(s)) return kNeedMore;
      }
    } else if (s->match_available) {
      bool bflush = tally_lit(s, s->window[s->strstart - 1]);
      if (bflush) flush_block_only(s, false);
      s->strstart++;
      s->lookahead--;
      if (out_full(s)) return kNeedMore;
    } else {
      s->match_available = true;
      s->strstart++;
      s->lookahead--;
    }
  }
  if (s->match_available) {
    tally_lit(s, s->window[s->strstart - 1]);
    s->match_available = false;
  }
  s->insert = s->strstart < kMinMatch - 1 ? s->strstart : kMinMatch - 1;
  if (flush == kDeflateFinish) {
    flush_block_only(s, true);
    return out_full(s) ? kFinishStarted : kFinishDone;
  }
  if (s->sym_next) {
    flush_block_only(s, false);
    if (out_full(s)) return kNeedMore;
  }
  return kBlockDone;
}

// zlib's order of flush modes, for telling a repeated flush.
inline int flush_rank(int f) { return f * 2 - (f > 4 ? 9 : 0); }

}  // namespace

Deflater* deflater_new() noexcept {
  auto* d = static_cast<Deflater*>(std::calloc(1, sizeof(Deflater)));
  if (!d) return nullptr;
  d->out = static_cast<unsigned char*>(std::malloc(kOutCap));
  if (!d->out) {
    std::free(d);
    return nullptr;
  }
  d->match_length = d->prev_length = kMinMatch - 1;
  d->last_flush = -2;  // as zlib after deflateReset: Z_NO_FLUSH ranks above it
  trees_init(d);
  return d;
}

void deflater_free(Deflater* d) noexcept {
  if (!d) return;
  deflater_plan_end(d);
  std::free(d->out);
  std::free(d);
}

int deflater_run(Deflater* s, const unsigned char** next_in, size_t* avail_in, int flush) noexcept {
  if (flush < kDeflateNoFlush || flush > kDeflateBlock) return kDeflateStreamError;
  if (s->finished && flush != kDeflateFinish) return kDeflateStreamError;
  if (s->out_size >= kOutLimit) return kDeflateBufError;  // the output was not taken
  s->next_in = *next_in;
  s->avail_in = *avail_in;
  const bool resumed = s->stalled;
  s->stalled = false;
  const int old_flush = s->last_flush;
  s->last_flush = flush;
  int status = kDeflateOk;
  if (!resumed && s->avail_in == 0 && flush_rank(flush) <= flush_rank(old_flush) && flush != kDeflateFinish) {
    status = kDeflateBufError;  // nothing to do, as zlib: a repeated flush makes no second marker
  } else if (s->finished && s->avail_in != 0) {
    status = kDeflateBufError;
  } else if (s->avail_in != 0 || s->lookahead != 0 || (flush != kDeflateNoFlush && !s->finished)) {
    // A flush changes which strings go into the hash around it: searches
    // made ahead are not taken until it is out of the window.
    if (flush != kDeflateNoFlush) s->trust_from = s->total_in + s->avail_in + kWSize + kMinLookahead;
    BlockState bstate = deflate_lazy(s, flush);
    if (bstate == kFinishStarted || bstate == kFinishDone) s->finished = true;
    if (bstate == kNeedMore || bstate == kFinishStarted) {
      if (out_full(s)) {
        s->stalled = true;
        s->last_flush = -1;
      }
    } else if (bstate == kBlockDone) {
      if (flush == kDeflatePartialFlush) {
        align_block(s);
      } else if (flush != kDeflateBlock) {
        stored_block(s, nullptr, 0, false);
        if (flush == kDeflateFullFlush) {
          clear_hash(s);
          if (s->lookahead == 0) {
            s->strstart = 0;
            s->block_start = 0;
            s->insert = 0;
          }
        }
      }
      flush_bits(s);
    }
  }
  if (status == kDeflateOk && flush == kDeflateFinish && s->finished && !s->stalled) status = kDeflateStreamEnd;
  *next_in = s->next_in;
  *avail_in = s->avail_in;
  s->next_in = nullptr;
  s->avail_in = 0;
  return status;
}

bool deflater_more(const Deflater* d) noexcept { return d->stalled; }

const unsigned char* deflater_output(const Deflater* d, size_t* size) noexcept {
  *size = d->out_size;
  return d->out;
}

void deflater_take(Deflater* d) noexcept { d->out_size = 0; }

}  // namespace velm
