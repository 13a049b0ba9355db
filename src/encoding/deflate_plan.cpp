// Searching ahead on worker threads (see deflater_plan in deflate.h).
//
// What a search at a position finds depends only on the text before and at
// it (every earlier position within the window is in the hash chains, in
// order, whatever the parse decided) and on the length it starts from. A
// worker takes a chunk of the planned text, puts the 32 KiB before a point
// a little ahead of the chunk into chains of its own, and parses from there
// in a fresh state, as if a match had just ended; at each position where it
// decides, in the chunk, it notes the length it started from and what its
// search found (or that it made none). The compressor's own parse meets the
// worker's within a few matches (after a match, the parse state is only the
// position), as a rule before the chunk begins, and from there on it finds,
// at each position, a note for the same start length: it takes the note
// instead of walking the chain. Where the two parses differ it searches
// itself. The text is announced in segments, one per piece of input, which
// the workers of the process search chunk by chunk while the compressor
// works through the ones before. A note is used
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
#include <deque>
#include <memory>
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

// A stretch of announced text with the notes of its searches: chunk c
// covers positions bounds[c] to bounds[c + 1].
struct Segment {
  unsigned char* text = nullptr;  // history, then the planned text, then zero padding
  size_t text_len = 0;            // history and planned text
  uint64_t text_abs = 0;          // stream position of text[0]
  uint64_t first_abs = 0;         // first position with notes
  uint64_t end_abs = 0;           // notes are made for positions below this
  unsigned floor = 0;             // the text's position of the window's first byte, when the text holds it
  uint64_t* bounds = nullptr;
  size_t nchunks = 0;
  size_t next_chunk = 0;          // the next chunk for a worker (under the plan's lock)
  size_t finished = 0;            // chunks searched (under the plan's lock)
  SearchNote* notes = nullptr;    // by position - first_abs
  std::atomic<bool>* done = nullptr;

  ~Segment() {
    std::free(text);
    std::free(notes);
    std::free(bounds);
    delete[] done;
  }
};

struct WorkerPool;

struct SearchPlan {
  pid_t pid = getpid();           // the process whose workers search
  std::deque<Segment*> segs;      // changed by the compressor only, under the pool's lock
  Segment* cur = nullptr;         // the compressor's segment, for its next note
  size_t cursor = 0;              // and its chunk there
  bool stop = false;              // no more chunks are taken (under the pool's lock)
  bool closed = false;            // an announcement failed: no more text is taken
  int busy = 0;                   // chunks being searched (under the pool's lock)
  WorkerPool* pool = nullptr;     // whose workers search

  ~SearchPlan() {
    for (Segment* g : segs) delete g;
  }
};

namespace {

// Searches chunk `c` of segment `g` with chains `w`: notes for every search
// of a parse of the chunk from a fresh state.
void search_chunk(Segment* g, WorkerChains& w, size_t c) {
  const uint64_t s_abs = g->bounds[c];
  const uint64_t e_abs = g->bounds[c + 1];
  const unsigned char* at = g->text - 1;  // position i + 1 is text[i]
  const unsigned s = static_cast<unsigned>(s_abs - g->text_abs) + 1;
  const unsigned e = static_cast<unsigned>(e_abs - g->text_abs) + 1;
  // The parse begins some way before the chunk, so that by its start it
  // has most likely met the compressor's own (notes are made from s on).
  const unsigned b = s > kLead + 1 ? s - kLead : 1;
  const unsigned h = b > kWSize + 1 ? b - kWSize : 1;
  SearchNote* notes = g->notes + (s_abs - g->first_abs);  // from position s on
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
      unsigned len = walk(w, at, q, head, prev_length, g->floor, &found_at);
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

}  // namespace

// The workers of the process: threads that search the chunks of every open
// plan, taking them in turn from each (the plans of several streams share
// the cores fairly), oldest first within a plan. They run while a plan is
// open, and are joined when the last one closes; a forked child, where they
// are not, starts its own. They never call into Python and start with every
// signal blocked.
struct WorkerPool {
  pid_t pid = getpid();
  std::mutex m;
  std::condition_variable work;   // chunks were announced, or stop
  std::condition_variable done;   // a chunk was searched, or a worker left
  std::vector<SearchPlan*> plans;  // open
  size_t turn = 0;                // the plan to take a chunk from first
  bool stop = false;
  int alive = 0;                  // workers not yet gone
  int starting = 0;               // workers not yet at work (making their chains)
  std::vector<std::thread> threads;
};

namespace {


// Opening and closing plans (starting and joining the workers) go one at a
// time; the pool of this process, made on first use.
std::mutex g_pool_life;
WorkerPool* g_pool = nullptr;

WorkerPool* this_pool() {
  if (g_pool && g_pool->pid != getpid()) g_pool = nullptr;  // the parent's: its threads and locks are not here
  if (!g_pool) g_pool = new (std::nothrow) WorkerPool;
  return g_pool;
}

// Leaves the pool, waking a compressor should it wait for a chunk that no
// worker will search now.
void leave(WorkerPool* pool) {
  {
    std::lock_guard<std::mutex> lock(pool->m);
    --pool->alive;
  }
  pool->done.notify_all();
}

// The next chunk to search, the plans taken in turn; takes it.
bool take_chunk(WorkerPool* pool, SearchPlan** plan, Segment** g, size_t* c) {
  const size_t n = pool->plans.size();
  for (size_t k = 0; k < n; ++k) {
    SearchPlan* p = pool->plans[(pool->turn + k) % n];
    if (p->stop) continue;
    for (Segment* s : p->segs) {
      if (s->next_chunk < s->nchunks) {
        *plan = p;
        *g = s;
        *c = s->next_chunk++;
        ++p->busy;
        pool->turn = (pool->turn + k + 1) % n;
        return true;
      }
    }
  }
  return false;
}

// Searches the chunks of the open plans as they are announced, until the
// pool stops.
void worker(WorkerPool* pool) {
  auto* w = static_cast<WorkerChains*>(std::malloc(sizeof(WorkerChains)));
  std::unique_lock<std::mutex> lock(pool->m);
  --pool->starting;
  pool->done.notify_all();
  if (!w) {  // the compressor searches for itself where no note is made
    lock.unlock();
    return leave(pool);
  }
  for (;;) {
    SearchPlan* p;
    Segment* g;
    size_t c;
    pool->work.wait(lock, [&] { return pool->stop || take_chunk(pool, &p, &g, &c); });
    if (pool->stop) break;
    lock.unlock();
    search_chunk(g, *w, c);
    lock.lock();
    g->done[c].store(true, std::memory_order_release);
    ++g->finished;
    --p->busy;
    pool->done.notify_all();
  }
  lock.unlock();
  std::free(w);
  leave(pool);
}

// Enters a plan into the pool, with at least `threads` workers running
// (fewer when no more can be started). False when none runs.
bool pool_open(SearchPlan* p, int threads) {
  std::lock_guard<std::mutex> life(g_pool_life);
  WorkerPool* pool = this_pool();
  if (!pool) return false;
  p->pool = pool;
  {
    std::lock_guard<std::mutex> lock(pool->m);
    try {
      pool->plans.push_back(p);
    } catch (...) {
      return false;
    }
  }
  // Workers start with every signal blocked, so that a signal always reaches
  // a thread that the interpreter can hear it on.
  sigset_t all, caller;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &caller);
  try {
    while (static_cast<int>(pool->threads.size()) < threads) {
      {
        std::lock_guard<std::mutex> lock(pool->m);
        ++pool->alive;
        ++pool->starting;
      }
      try {
        pool->threads.emplace_back(worker, pool);
      } catch (...) {
        std::lock_guard<std::mutex> lock(pool->m);
        --pool->alive;
        --pool->starting;
        throw;
      }
    }
  } catch (...) {  // fewer workers than asked for
  }
  pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  if (pool->threads.empty()) {
    std::lock_guard<std::mutex> lock(pool->m);
    pool->plans.pop_back();
    return false;
  }
  return true;
}

// Takes a plan out of the pool once no worker searches for it; the last
// one out stops and joins the workers.
void pool_close(SearchPlan* p) {
  std::lock_guard<std::mutex> life(g_pool_life);
  WorkerPool* pool = p->pool;
  bool last;
  {
    std::unique_lock<std::mutex> lock(pool->m);
    p->stop = true;
    pool->done.wait(lock, [p] { return p->busy == 0; });
    for (size_t k = 0; k < pool->plans.size(); ++k) {
      if (pool->plans[k] == p) {
        pool->plans.erase(pool->plans.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
    }
    pool->turn = 0;
    last = pool->plans.empty();
    if (last) pool->stop = true;
  }
  if (!last) return;
  pool->work.notify_all();
  for (std::thread& t : pool->threads) t.join();
  pool->threads.clear();
  pool->stop = false;
}

// Makes a segment of `hist` bytes of history `h` then `n` bytes `text`,
// notes from stream position first_abs on; null when out of memory.
Segment* make_segment(const unsigned char* h, size_t hist, const unsigned char* text, size_t n, uint64_t text_abs,
                      uint64_t first_abs, unsigned floor, int threads, bool first) {
  auto* g = new (std::nothrow) Segment;
  if (!g) return nullptr;
  g->text_len = hist + n;
  g->text = static_cast<unsigned char*>(std::calloc(g->text_len + 16, 1));
  g->text_abs = text_abs;
  g->first_abs = first_abs;
  g->floor = floor;
  g->end_abs = text_abs + g->text_len - kMinLookahead;  // a note needs a whole match of text after it
  if (!g->text || g->end_abs <= first_abs) {
    delete g;
    return nullptr;
  }
  // In the plan's first segment, chunks of 16 KiB first, doubling up to two
  // per worker, so that the compressor has notes to go on with soon after
  // the workers start; later ones are searched while the compressor is busy
  // with those before, in chunks of 64 KiB or more (each costs a window of
  // chains and a lead).
  const size_t span = static_cast<size_t>(g->end_abs - first_abs);
  const size_t share = span / static_cast<size_t>(threads) / 2;
  const size_t least = first ? (32u << 10) : (64u << 10);
  const size_t most = share > least ? share : least;
  const size_t start = first ? (16u << 10) : most;
  size_t count = 0;
  for (size_t at = 0, len = start; at < span; at += len, len = len * 2 < most ? len * 2 : most) ++count;
  g->nchunks = count;
  g->bounds = static_cast<uint64_t*>(std::malloc((count + 1) * sizeof(uint64_t)));
  g->notes = static_cast<SearchNote*>(std::malloc(span * sizeof(SearchNote)));  // each worker clears its own
  g->done = new (std::nothrow) std::atomic<bool>[count];
  if (!g->notes || !g->done || !g->bounds) {
    delete g;
    return nullptr;
  }
  size_t c = 0;
  for (size_t at = 0, len = start; at < span; at += len, len = len * 2 < most ? len * 2 : most)
    g->bounds[c++] = first_abs + at;
  g->bounds[count] = g->end_abs;
  for (c = 0; c < count; ++c) g->done[c].store(false);
  std::memcpy(g->text, h, hist);
  std::memcpy(g->text + hist, text, n);
  return g;
}

}  // namespace

namespace deflate_detail {

const SearchNote* plan_note(Deflater* s, uint64_t pos) {
  SearchPlan* p = s->plan;
  s->ready_lo = s->ready_hi = 0;
  if (!p || p->pid != getpid()) return nullptr;  // in a forked child, the parent's workers are not here
  Segment* g = p->cur;
  if (!g || pos < g->first_abs || pos >= g->end_abs) {
    // Another segment: those wholly behind are dropped once searched.
    g = nullptr;
    for (Segment* t : p->segs) {
      if (pos >= t->first_abs && pos < t->end_abs) {
        g = t;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(p->pool->m);
      while (!p->segs.empty() && p->segs.front()->end_abs <= pos &&
             p->segs.front()->finished == p->segs.front()->nchunks && p->segs.front() != g) {
        delete p->segs.front();
        p->segs.pop_front();
      }
    }
    p->cur = g;
    p->cursor = 0;
    if (!g) return nullptr;
  }
  size_t c = p->cursor;
  while (pos >= g->bounds[c + 1]) ++c;
  while (pos < g->bounds[c]) --c;
  p->cursor = c;
  if (!g->done[c].load(std::memory_order_acquire)) {
    WorkerPool* pool = p->pool;
    std::unique_lock<std::mutex> lock(pool->m);
    // With every worker gone, a chunk not done is never done.
    pool->done.wait(lock, [pool, g, c] { return g->done[c].load(std::memory_order_acquire) || pool->alive == 0; });
    if (!g->done[c].load(std::memory_order_acquire)) return nullptr;
  }
  s->ready_notes = g->notes + (g->bounds[c] - g->first_abs);
  s->ready_lo = g->bounds[c];
  s->ready_hi = g->bounds[c + 1];
  return &g->notes[pos - g->first_abs];
}

}  // namespace deflate_detail

bool deflater_plan(Deflater* s, const unsigned char* text, size_t n, int threads) noexcept {
  if (threads < 1 || s->finished) return false;
  SearchPlan* p = s->plan;
  if (p && p->pid != getpid()) {
    deflater_plan_end(s);  // the parent's: its workers are not here
    p = nullptr;
  }
  if (p) {
    // More text after the text announced so far: a segment of its own, with
    // the end of the last one as its history.
    if (p->closed || p->segs.empty()) return false;
    const Segment* last = p->segs.back();
    const uint64_t last_end = last->text_abs + last->text_len;
    const uint64_t keep = kWSize + kLead + kMinLookahead + 1;
    const size_t hist = static_cast<size_t>(last->text_len < keep ? last->text_len : keep);
    const uint64_t text_abs = last_end - hist;
    Segment* g = n ? make_segment(last->text + last->text_len - hist, hist, text, n, text_abs, last->end_abs,
                                  text_abs == last->text_abs ? last->floor : 0, threads, false)
                   : nullptr;
    if (!g) {
      p->closed = n != 0;
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(p->pool->m);
      try {
        p->segs.push_back(g);
      } catch (...) {
        p->closed = true;
        delete g;
        return false;
      }
    }
    p->pool->work.notify_all();
    return true;
  }
  if (n < 2 * kMinLookahead) return false;
  p = new (std::nothrow) SearchPlan;
  if (!p) return false;
  // The text from the current position on: what the window holds ahead of
  // it, then the input to come; before it, up to a window's length of
  // history.
  const unsigned ahead = s->lookahead;
  const size_t hist = s->strstart < kWSize ? s->strstart : kWSize;
  const uint64_t first_abs = s->total_in - ahead;
  std::unique_ptr<unsigned char[]> head(new (std::nothrow) unsigned char[hist + ahead + 1]);
  Segment* g = nullptr;
  if (head) {
    std::memcpy(head.get(), s->window + s->strstart - hist, hist + ahead);
    // The window's first byte, never a match (until it slides).
    g = make_segment(head.get(), hist + ahead, text, n, first_abs - hist, first_abs, hist == s->strstart ? 1 : 0,
                     threads, true);
  }
  if (!g) {
    delete p;
    return false;
  }
  try {
    p->segs.push_back(g);
  } catch (...) {
    delete g;
    delete p;
    return false;
  }
  if (!pool_open(p, threads)) {  // no worker: the compressor searches alone
    delete p;
    return false;
  }
  p->pool->work.notify_all();
  s->plan = p;
  return true;
}

namespace {
// A fork waits for the workers just started to be at work: a thread that is
// starting may hold locks of the allocator's, and not every allocator
// releases those in the child (the sanitizers' do not). Workers at work
// allocate nothing, and those that stop are joined before the pool's life
// lock is let go.
void lock_pool_life() {
  g_pool_life.lock();
  WorkerPool* pool = g_pool;
  if (!pool || pool->pid != getpid()) return;
  std::unique_lock<std::mutex> lock(pool->m);
  pool->done.wait(lock, [pool] { return pool->starting == 0; });
}
void unlock_pool_life() { g_pool_life.unlock(); }
}  // namespace

bool deflater_fork_handlers() noexcept {
  return pthread_atfork(lock_pool_life, unlock_pool_life, unlock_pool_life) == 0;
}

void deflater_plan_end(Deflater* s) noexcept {
  SearchPlan* p = s->plan;
  if (!p) return;
  s->plan = nullptr;
  s->ready_lo = s->ready_hi = 0;
  // In a child forked while the workers ran, they stayed with the parent:
  // nothing here can join them, and the plan is left as it is.
  if (p->pid != getpid()) return;
  pool_close(p);
  delete p;
}

}  // namespace velm
