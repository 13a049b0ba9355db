// Searching ahead on worker threads (see deflater_plan in deflate.h).
//
// What a search at a position finds depends only on the text before and at
// it (every earlier position within the window is in the hash chains, in
// order, whatever the parse decided) and on the length it starts from. A
// worker takes a chunk of the planned text, puts the 32 KiB before the
// chunk into chains of its own, and parses the chunk from a fresh state, as
// if a match had just ended at its start; at each of its searches it notes
// the length it started from and what it found. The compressor's own parse
// meets the worker's within a few matches (after a match, the parse state
// is only the position), and from there on it finds, at each position, a
// note for the same start length: it takes the note instead of walking the
// chain. Where the two parses differ it searches itself. A note is used
// only where it is certain to be the search's outcome: the lookahead is a
// whole match long, and no flush in the 32 KiB before changed which strings
// are in the hash.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "encoding/deflate_internal.h"

namespace velm {

using namespace deflate_detail;

namespace {

constexpr int kWorkerLinks = 8;
// How far before its chunk a worker's parse begins.
constexpr unsigned kLead = 4096;
struct WorkerLinks {
  uint32_t next[kWorkerLinks];
};

// A worker's chains, over positions of the plan's text counted from 1
// (0 ends a chain).
struct WorkerChains {
  uint32_t head[kHashSize];
  WorkerLinks links[kWSize];
};

inline unsigned hash_at(const unsigned char* p) {
  return ((static_cast<unsigned>(p[0]) << 10) ^ (static_cast<unsigned>(p[1]) << 5) ^ p[2]) & (kHashSize - 1);
}

inline uint16_t load16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// `at` is the byte of position 1 minus one: at[c] is the byte of position c.
inline unsigned insert(WorkerChains& w, const unsigned char* at, unsigned c) {
  unsigned h = hash_at(at + c);
  unsigned head = w.head[h];
  const WorkerLinks after = w.links[head & kWMask];
  WorkerLinks& l = w.links[c & kWMask];
  l.next[0] = head;
  for (int k = 1; k < kWorkerLinks; ++k) l.next[k] = after.next[k - 1];
  w.head[h] = c;
  return head;
}

// The search at position q from chain head `cur`, as the compressor makes
// it with a whole match of lookahead: the first of the longest matches
// longer than prev_length among the chain budget's candidates.
// Positions at or below `floor` are not candidates: the compressor's window
// begins there (its first position ends every chain).
unsigned walk(const WorkerChains& w, const unsigned char* at, unsigned q, unsigned cur, unsigned prev_length,
              unsigned floor, unsigned* found_at) {
  const unsigned char* scan = at + q;
  unsigned limit = q > kMaxDist ? q - kMaxDist : 0;
  if (limit < floor) limit = floor;
  unsigned left = prev_length >= kGoodLength ? kMaxChain >> 2 : kMaxChain;
  unsigned best = prev_length;
  unsigned best_pos = 0;
  const uint16_t start = load16(scan);
  uint16_t end = load16(scan + best - 1);
  // Looks at candidate c; false at a match of the greatest length.
  auto examine = [&](unsigned c) {
    const unsigned char* m = at + c;
    if (((load16(m + best - 1) ^ end) | (load16(m) ^ start)) == 0) {
      unsigned len = common_length(scan, m);
      if (len > best) {
        best = len;
        best_pos = c;
        if (len >= kMaxMatch) return false;
        end = load16(scan + best - 1);
      }
    }
    return true;
  };
  if (examine(cur)) {
    for (unsigned anchor = cur;;) {
      const WorkerLinks l = w.links[anchor & kWMask];
      for (int k = 0; k < kWorkerLinks; ++k) {
        unsigned c = l.next[k];
        if (c <= limit || --left == 0 || !examine(c)) goto done;
      }
      anchor = l.next[kWorkerLinks - 1];
    }
  }
done:
  *found_at = best_pos;
  return best;
}

}  // namespace

struct SearchPlan {
  unsigned char* text = nullptr;  // history, then the planned text, then zero padding
  size_t text_len = 0;            // history and planned text
  uint64_t text_abs = 0;          // stream position of text[0]
  uint64_t first_abs = 0;         // first planned position
  uint64_t end_abs = 0;           // notes are made for positions below this
  unsigned floor = 0;             // the text's position of the window's first byte, when the text holds it
  pid_t pid = getpid();           // the process whose threads search
  uint64_t* bounds = nullptr;     // chunk c covers positions bounds[c] to bounds[c + 1]
  size_t nchunks = 0;
  size_t cursor = 0;              // the compressor's chunk, for its next note
  SearchNote* notes = nullptr;    // by position - first_abs
  std::atomic<bool>* done = nullptr;
  std::atomic<size_t> next_chunk{0};
  std::atomic<bool> stop{false};
  std::atomic<int> alive{0};      // workers not yet gone
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread> threads;

  ~SearchPlan() {
    std::free(text);
    std::free(notes);
    std::free(bounds);
    delete[] done;
  }
};

namespace {

// Searches chunk `c` of the plan with chains `w`: notes for every search
// of a parse of the chunk from a fresh state.
void search_chunk(SearchPlan* p, WorkerChains& w, size_t c) {
  const uint64_t s_abs = p->bounds[c];
  const uint64_t e_abs = p->bounds[c + 1];
  const unsigned char* at = p->text - 1;  // position i + 1 is text[i]
  const unsigned s = static_cast<unsigned>(s_abs - p->text_abs) + 1;
  const unsigned e = static_cast<unsigned>(e_abs - p->text_abs) + 1;
  // The parse begins some way before the chunk, so that by its start it
  // has most likely met the compressor's own (notes are made from s on).
  const unsigned b = s > kLead + 1 ? s - kLead : 1;
  const unsigned h = b > kWSize + 1 ? b - kWSize : 1;
  SearchNote* notes = p->notes + (s_abs - p->first_abs);  // from position s on
  std::memset(notes, 0, (e - s) * sizeof(SearchNote));
  std::memset(w.head, 0, sizeof w.head);
  for (unsigned c1 = h; c1 < b; ++c1) insert(w, at, c1);
  unsigned q = b;
  unsigned match_length = kMinMatch - 1;
  unsigned match_start = 0;
  while (q < e) {
    const unsigned head = insert(w, at, q);
    const unsigned prev_length = match_length;
    match_length = kMinMatch - 1;
    if (head != 0 && prev_length < kMaxMatch && q - head <= kMaxDist) {
      unsigned found_at;
      unsigned len = walk(w, at, q, head, prev_length, p->floor, &found_at);
      if (q >= s) {
        SearchNote& note = notes[q - s];
        note.prev_length = static_cast<uint16_t>(prev_length);
        note.length = static_cast<uint16_t>(len);
        note.dist = static_cast<uint16_t>(len > prev_length ? q - found_at : 0);
      }
      if (len > prev_length) match_start = found_at;
      match_length = len;
      if (match_length == kMinMatch && q - match_start > kTooFar) match_length = kMinMatch - 1;
    } else if (q >= s) {
      // No search here: the outcome is that of a search that found nothing.
      SearchNote& note = notes[q - s];
      note.prev_length = static_cast<uint16_t>(prev_length);
      note.length = static_cast<uint16_t>(kMinMatch - 1);
      note.dist = 0;
    }
    if (prev_length >= kMinMatch && match_length <= prev_length) {
      // The match at q - 1 goes out; its strings go into the chains.
      const unsigned end = q - 1 + prev_length;
      for (unsigned c1 = q + 1; c1 < end; ++c1) insert(w, at, c1);
      q = end;
      match_length = kMinMatch - 1;
    } else {
      ++q;
    }
  }
}

// Leaves the plan, waking the compressor should it wait for a chunk that
// no worker will search now.
void leave(SearchPlan* p) {
  {
    std::lock_guard<std::mutex> lock(p->m);
    p->alive.fetch_sub(1);
  }
  p->cv.notify_all();
}

void worker(SearchPlan* p) {
  auto* w = static_cast<WorkerChains*>(std::malloc(sizeof(WorkerChains)));
  if (!w) return leave(p);  // the compressor searches for itself where no note is made
  for (;;) {
    if (p->stop.load(std::memory_order_relaxed)) break;
    size_t c = p->next_chunk.fetch_add(1);
    if (c >= p->nchunks) break;
    search_chunk(p, *w, c);
    {
      std::lock_guard<std::mutex> lock(p->m);
      p->done[c].store(true, std::memory_order_release);
    }
    p->cv.notify_all();
  }
  std::free(w);
  leave(p);
}

}  // namespace

namespace deflate_detail {

const SearchNote* plan_note(Deflater* s, uint64_t pos) {
  SearchPlan* p = s->plan;
  if (!p || pos < p->first_abs || pos >= p->end_abs) return nullptr;
  size_t idx = static_cast<size_t>(pos - p->first_abs);
  size_t c = p->cursor;
  while (pos >= p->bounds[c + 1]) ++c;
  while (pos < p->bounds[c]) --c;
  p->cursor = c;
  if (!p->done[c].load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(p->m);
    // With every worker gone, a chunk not done is never done.
    p->cv.wait(lock, [p, c] { return p->done[c].load(std::memory_order_acquire) || p->alive.load() == 0; });
    if (!p->done[c].load(std::memory_order_acquire)) return nullptr;
  }
  return &p->notes[idx];
}

}  // namespace deflate_detail

bool deflater_plan(Deflater* s, const unsigned char* text, size_t n, int threads) noexcept {
  deflater_plan_end(s);
  if (threads < 1 || n < 2 * kMinLookahead || s->finished) return false;
  auto* p = new (std::nothrow) SearchPlan;
  if (!p) return false;
  // The text from the current position on: what the window holds ahead of
  // it, then the input to come; before it, up to a window's length of
  // history.
  const unsigned ahead = s->lookahead;
  const size_t hist = s->strstart < kWSize ? s->strstart : kWSize;
  const size_t planned = ahead + n;
  p->text_len = hist + planned;
  p->text = static_cast<unsigned char*>(std::calloc(p->text_len + 16, 1));
  p->first_abs = s->total_in - ahead;
  p->text_abs = p->first_abs - hist;
  p->floor = hist == s->strstart ? 1 : 0;  // the window's first byte, never a match (until it slides)
  p->end_abs = s->total_in + n - kMinLookahead;  // a note needs a whole match of text after it
  // Chunks of 16 KiB first, doubling up to two per worker, so that the
  // compressor has notes to go on with soon after the workers start.
  const size_t share = planned / static_cast<size_t>(threads) / 2;
  const size_t most = share > (32u << 10) ? share : (32u << 10);
  const uint64_t span = p->end_abs - p->first_abs;
  size_t count = 0;
  for (uint64_t at = 0, len = 16u << 10; at < span; at += len, len = len * 2 < most ? len * 2 : most) ++count;
  p->nchunks = count;
  p->bounds = static_cast<uint64_t*>(std::malloc((count + 1) * sizeof(uint64_t)));
  p->notes = static_cast<SearchNote*>(std::malloc(planned * sizeof(SearchNote)));  // each worker clears its own
  p->done = new (std::nothrow) std::atomic<bool>[count];
  if (!p->text || !p->notes || !p->done || !p->bounds) {
    delete p;
    return false;
  }
  {
    size_t c = 0;
    for (uint64_t at = 0, len = 16u << 10; at < span; at += len, len = len * 2 < most ? len * 2 : most)
      p->bounds[c++] = p->first_abs + at;
    p->bounds[count] = p->end_abs;
  }
  for (size_t c = 0; c < p->nchunks; ++c) p->done[c].store(false);
  std::memcpy(p->text, s->window + s->strstart - hist, hist + ahead);
  std::memcpy(p->text + hist + ahead, text, n);
  s->plan = p;
  // Workers start with every signal blocked, so that a signal always reaches
  // a thread that the interpreter can hear it on.
  sigset_t all, caller;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &caller);
  try {
    p->threads.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      p->alive.fetch_add(1);
      p->threads.emplace_back(worker, p);
    }
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  } catch (...) {  // fewer workers than asked for; with none, the compressor searches alone
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    p->alive.fetch_sub(1);
    if (p->threads.empty()) {
      s->plan = nullptr;
      delete p;
      return false;
    }
  }
  return true;
}

void deflater_plan_end(Deflater* s) noexcept {
  SearchPlan* p = s->plan;
  if (!p) return;
  s->plan = nullptr;
  // In a child forked while the workers ran, they stayed with the parent:
  // nothing here can join them, and the plan is left as it is.
  if (p->pid != getpid()) return;
  p->stop.store(true);
  for (std::thread& t : p->threads) t.join();
  delete p;
}

}  // namespace velm
