// The gzip write stream: a native type whose objects behave, for a writer, like
// the host's gzip.GzipFile opened with mode="wb" over a file object.
#include "encoding/gzip_writer.h"

#include <pthread.h>
#include <signal.h>
#include <pythread.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/call_lock.h"
#include "common/crc32.h"
#include "common/errors.h"
#include "encoding/deflate.h"
#include "encoding/deflate_select.h"

namespace velm {
namespace {

// Input is gathered into batches of this size; each full batch is deflated
// at once, with the GIL released.
constexpr size_t kBatch = 128 * 1024;
// Compressed output is handed to the file object once this much has gathered.
constexpr size_t kEmitAt = 64 * 1024;
// Free room ensured in the output buffer before each deflate call.
constexpr size_t kOutRoom = 64 * 1024;
// An output buffer that grew past this is given back after use.
constexpr size_t kKeepCap = 1024 * 1024;

// For the tests: allocations of the write streams (in the callers' threads,
// and in the streams' own compressing threads) that still succeed before one
// fails as out of memory; negative when none is made to fail.
std::atomic<long> g_allocations_left{-1};
std::atomic<long> g_thread_allocations_left{-1};
thread_local bool t_stream_thread = false;

bool allocation_fails() {
  std::atomic<long>& counter = t_stream_thread ? g_thread_allocations_left : g_allocations_left;
  long left = counter.load(std::memory_order_relaxed);
  while (left >= 0 && !counter.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left == 0;
}

// A growable byte buffer usable without the GIL.
struct ByteBuf {
  unsigned char* data;
  size_t size;
  size_t cap;
};

bool reserve(ByteBuf& b, size_t need) {
  if (need <= b.cap) return true;
  if (allocation_fails()) return false;
  size_t cap = b.cap ? b.cap : 4096;
  while (cap < need) cap *= 2;
  auto* p = static_cast<unsigned char*>(std::realloc(b.data, cap));
  if (!p) return false;
  b.data = p;
  b.cap = cap;
  return true;
}

void release(ByteBuf& b) {
  std::free(b.data);
  b.data = nullptr;
  b.size = b.cap = 0;
}

struct Pipeline;

struct GzipWriter {
  PyObject_HEAD
  const ModuleState* state;  // of the module that made the type, which the type keeps alive
  PyObject* fileobj;         // null once closed and all output delivered
  bool raw;                  // fileobj is an io.RawIOBase: its write may take part of the data
  CallLock calls;  // one call at a time; a call from inside the file object's write is refused
  z_stream zs;
  Deflater* native;  // the native compressor, used instead of zs when set
  int workers;       // threads that search ahead for it (0: none)
  bool zs_ready;     // the compressor (zs or native) is set up
  bool closed;
  uLong crc;
  unsigned long long size;  // bytes of uncompressed data, ISIZE is this mod 2^32
  ByteBuf fill;             // input being gathered
  ByteBuf out;              // output waiting for the file object
  bool pipelined;           // full batches go to a compressing thread (inside an encode call)
  bool pipe_default;        // ... and outside one too: with workers, the thread searching ahead
                            // over the batches queued between calls
  Pipeline* pipe;           // that thread and its queues, once started
  int pending;              // a failure that no call has raised yet (Z_OK: none): of that thread,
                            // or inside a piece whose rest was kept
};

GzipWriter* as_writer(PyObject* o) { return reinterpret_cast<GzipWriter*>(o); }

// Takes the stream's lock, as the host's zlib objects do (common/call_lock.h).
int enter(GzipWriter* w) { return w->calls.enter("reentrant call on a gzip write stream"); }

struct Locked {
  GzipWriter* w;
  ~Locked() { w->calls.leave(); }
};

int raise_closed() {
  PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
  return -1;
}

// Folds `n` bytes into the member's CRC and size.
void count_in(GzipWriter* w, const unsigned char* p, size_t n) {
  w->size += n;
  w->crc = crc32_extend(w->crc, p, n);
}

// Feeds `n` bytes to the compressor with `flush`, adding the compressed
// output to `dst`. Needs no GIL. Returns Z_OK, or Z_MEM_ERROR /
// Z_STREAM_ERROR; *consumed is then how many of the bytes the compressor
// took (all of them on success), the others being left for a later call.
int deflate_into(GzipWriter* w, const unsigned char* p, size_t n, int flush, ByteBuf& dst, size_t* consumed) {
  *consumed = 0;
  if (w->native) {
    const unsigned char* q = p;
    size_t left = n;
    do {
      const size_t before = left;
      int r = deflater_run(w->native, &q, &left, flush);
      *consumed = n - left;
      if (r == kDeflateStreamError || (left == before && left != 0 && !deflater_more(w->native)))
        return Z_STREAM_ERROR;
      size_t size;
      const unsigned char* o = deflater_output(w->native, &size);
      if (!reserve(dst, dst.size + size)) return Z_MEM_ERROR;
      if (size) std::memcpy(dst.data + dst.size, o, size);
      dst.size += size;
      deflater_take(w->native);
    } while (deflater_more(w->native) || left != 0);
    *consumed = n;
    return Z_OK;
  }
  z_stream& zs = w->zs;
  *consumed = 0;
  size_t left = n;
  const unsigned char* q = p;
  do {
    uInt chunk = static_cast<uInt>(left > (1u << 30) ? (1u << 30) : left);
    left -= chunk;
    zs.next_in = const_cast<Bytef*>(q);
    zs.avail_in = chunk;
    q += chunk;
    int mode = left ? Z_NO_FLUSH : flush;
    do {
      if (!reserve(dst, dst.size + kOutRoom)) {
        *consumed = static_cast<size_t>(zs.next_in - p);
        return Z_MEM_ERROR;
      }
      size_t room = dst.cap - dst.size;
      uInt avail = static_cast<uInt>(room > UINT_MAX ? UINT_MAX : room);
      zs.next_out = dst.data + dst.size;
      zs.avail_out = avail;
      int r = deflate(&zs, mode);
      dst.size += avail - zs.avail_out;
      if (r == Z_STREAM_ERROR) {
        *consumed = static_cast<size_t>(zs.next_in - p);
        return r;
      }
    } while (zs.avail_out == 0);
  } while (left);
  *consumed = n;
  return Z_OK;
}

// Frees the compressor's state.
void end_compressor(GzipWriter* w) {
  if (w->native) {
    deflater_free(w->native);
    w->native = nullptr;
  } else {
    deflateEnd(&w->zs);
  }
  w->zs_ready = false;
}

int raise_status(int r) {
  if (r == Z_MEM_ERROR) {
    PyErr_NoMemory();
  } else {
    PyErr_Format(PyExc_SystemError, "Error %d while compressing data: inconsistent stream state", r);
  }
  return -1;
}

// Deflates the gathered input with `flush`, the GIL released, and empties
// the batch. The lock is held. Output of the stream's thread taken first
// goes to the file object at the ends of pieces, unless `emit_ok` is false
// (inside a piece, which is not in the member whole yet).
int pipeline_quiesce(GzipWriter* w, bool emit_ok = true);

int drain(GzipWriter* w, int flush, bool emit_ok = true) {
  if (pipeline_quiesce(w, emit_ok) < 0) return -1;
  // The host's flush(Z_NO_FLUSH) leaves the compressor alone; a deflate call
  // with nothing would count as the last flush, and a repeated flush after
  // it would then write a second marker where the host writes none.
  if (flush == Z_NO_FLUSH && w->fill.size == 0) return 0;
  int r;
  size_t consumed;
  Py_BEGIN_ALLOW_THREADS
  // A full batch compressed here is searched ahead by the workers too.
  const bool ahead = w->native && w->workers && flush == Z_NO_FLUSH && w->fill.size == kBatch;
  if (ahead) deflater_plan(w->native, w->fill.data, w->fill.size, w->workers);
  r = deflate_into(w, w->fill.data, w->fill.size, flush, w->out, &consumed);
  if (ahead) deflater_plan_end(w->native);
  Py_END_ALLOW_THREADS
  // The CRC and size cover what the compressor took, no more; what it did
  // not take stays gathered, for the next call.
  count_in(w, w->fill.data, consumed);
  if (consumed < w->fill.size) std::memmove(w->fill.data, w->fill.data + consumed, w->fill.size - consumed);
  w->fill.size -= consumed;
  return r == Z_OK ? 0 : raise_status(r);
}

// ---- compressing beside the caller ---------------------------------------------
//
// While an encode call runs, full batches are deflated by a thread of the
// stream's own, so that the caller serialises the next records meanwhile.
// The thread touches no Python object: it takes batches from `todo` and puts
// their compressed output on `done`, in order; the caller hands that output
// to the file object itself, with the same emit decisions as when it
// compresses alone (after the last batch of each piece), so the file object
// receives the same calls. The thread is started at the first full batch
// and joined before the encode call returns.

// Counts the forks in which this process is the child: a pipeline made in an
// earlier generation has no thread here.
unsigned long g_fork_generation = 0;

// The pipelines whose thread runs, so that a fork waits for each to finish
// the batches it has: the child then takes their output and goes on with
// the stream (a thread outlives the call that handed it a batch).
struct Pipeline;
std::mutex g_pipes_lock;
std::vector<Pipeline*>* g_pipes = nullptr;  // never freed: a fork handler may use it at any time

void before_fork();
void after_fork_parent() { g_pipes_lock.unlock(); }
void after_fork_child() {
  ++g_fork_generation;
  if (g_pipes) g_pipes->clear();  // the parent's: no thread of theirs is here
  g_pipes_lock.unlock();
}

// Batches in flight at most (queued or being compressed); more where
// workers search ahead, which they do over the batches queued.
constexpr size_t kDepth = 4;
constexpr size_t kDepthAhead = 8;

struct Batch {
  ByteBuf data;
  int status;      // of the deflate calls, for a compressed batch
  uint64_t seq;    // order in which the batches were handed on, from 1
};

struct Pipeline {
  std::mutex m;
  std::condition_variable work;  // todo not empty, or stop
  std::condition_variable idle;  // a batch is done
  std::deque<Batch> todo;        // caller -> thread
  std::deque<Batch> done;        // thread -> caller
  std::vector<ByteBuf> spare;    // input buffers for reuse
  size_t in_flight = 0;          // in todo or being compressed
  bool stop = false;
  unsigned long generation = g_fork_generation;
  // Set by the thread when a deflate call failed (or its output could not
  // be queued): it compresses nothing more and ends. Everything after the
  // output it queued is then the caller's, in order: `halt_out`, the output
  // of the failed batch so far, then the input that the compressor did not
  // take, `halt_in` from `halt_from`, then the batches still in `todo`. All
  // of that input is counted in the CRC and size already.
  std::atomic<bool> halted{false};
  int halt_status = Z_OK;
  Batch halt_out{ByteBuf{nullptr, 0, 0}, Z_OK, 0};
  bool halt_out_taken = false;
  ByteBuf halt_in{nullptr, 0, 0};
  size_t halt_from = 0;
  bool reported = false;  // the caller has raised halt_status
  std::thread thread;
  std::mutex join_m;  // joining `thread`, by the caller or by a fork
  // The caller's own: batches handed on, and those that ended a piece,
  // after which the output may go out.
  uint64_t handed = 0;
  uint64_t piece_start = 0;
  std::deque<uint64_t> piece_ends;
};

// Joins the stream's thread, once it was told to stop or has halted.
void pipeline_join(Pipeline* p) {
  std::lock_guard<std::mutex> lock(p->join_m);
  if (p->thread.joinable()) p->thread.join();
}

// Held through the fork: no pipeline comes or goes meanwhile. Each thread is
// left at rest: waiting for work, or gone. A thread that is ending (halted,
// or told to stop) is joined first, as it may hold locks of the allocator's
// on its way out, and not every allocator releases those in the child (the
// sanitizers' do not). Stop is set with the GIL held, so no thread is told
// to stop while the process forks.
void before_fork() {
  g_pipes_lock.lock();
  if (!g_pipes) return;
  for (Pipeline* p : *g_pipes) {
    bool ending;
    {
      std::unique_lock<std::mutex> lock(p->m);
      p->idle.wait(lock, [p] { return p->in_flight == 0; });
      ending = p->stop || p->halted.load(std::memory_order_relaxed);
    }
    if (ending) pipeline_join(p);
  }
}

// Enters the pipeline into (or takes it out of) the set that a fork waits
// for; false when out of memory.
bool pipes_enter(Pipeline* p) {
  std::lock_guard<std::mutex> lock(g_pipes_lock);
  try {
    if (!g_pipes) g_pipes = new std::vector<Pipeline*>;
    g_pipes->push_back(p);
  } catch (...) {
    return false;
  }
  return true;
}

void pipes_leave(Pipeline* p) {
  std::lock_guard<std::mutex> lock(g_pipes_lock);
  for (size_t i = 0; g_pipes && i < g_pipes->size(); ++i) {
    if ((*g_pipes)[i] == p) {
      (*g_pipes)[i] = g_pipes->back();
      g_pipes->pop_back();
      break;
    }
  }
}

// With workers, every batch is announced to them as soon as the thread
// sees it queued, so that they search ahead over all the batches in flight
// while the compressor stitches. `announced` is the last batch announced; a
// batch that was not (an announcement failed) starts the plan afresh, the
// compressor having taken everything before it. Needs no GIL; throws nothing.
void plan_ahead(GzipWriter* w, Pipeline* p, const Batch& in, uint64_t& announced) {
  if (!w->native || !w->workers) return;
  if (in.seq > announced) {
    deflater_plan_end(w->native);
    if (!deflater_plan(w->native, in.data.data, in.data.size, w->workers)) return;
    announced = in.seq;
  }
  // The queue's batches stay as they are until this thread has compressed
  // them; only the queue itself is shared.
  constexpr size_t kMost = 32;
  const unsigned char* data[kMost];
  size_t size[kMost];
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(p->m);
    for (const Batch& b : p->todo) {
      if (count == kMost) break;
      if (b.seq <= announced) continue;
      if (b.seq != announced + 1 + count) break;
      data[count] = b.data.data;
      size[count] = b.data.size;
      ++count;
    }
  }
  for (size_t k = 0; k < count; ++k) {
    if (!deflater_plan(w->native, data[k], size[k], w->workers)) break;
    ++announced;
  }
}

// Stops the thread's compressing after a failure: what it holds of the
// stream goes to the caller (see Pipeline::halted), and so does the
// compressor, the workers having stopped first. Throws nothing.
void pipeline_halt(GzipWriter* w, Pipeline* p, const Batch& out, const ByteBuf& rest, size_t from, int status) {
  if (w->native) deflater_plan_end(w->native);
  std::lock_guard<std::mutex> lock(p->m);
  p->halt_out = out;
  p->halt_in = rest;
  p->halt_from = from;
  p->halt_status = status;
  p->in_flight = 0;  // the batches in todo stay there, for the caller
  p->halted.store(true, std::memory_order_release);
  p->idle.notify_all();
}

VELM_CATCHES_THREAD_EXIT void pipeline_run(GzipWriter* w, Pipeline* p) {
  t_stream_thread = true;
  uint64_t announced = 0;
  std::unique_lock<std::mutex> lock(p->m);
  for (;;) {
    p->work.wait(lock, [p] { return p->stop || !p->todo.empty(); });
    if (p->todo.empty()) {
      lock.unlock();
      if (w->native) deflater_plan_end(w->native);  // its workers go with this thread
      return;
    }
    Batch in = p->todo.front();
    p->todo.pop_front();
    lock.unlock();
    plan_ahead(w, p, in, announced);
    Batch out{ByteBuf{nullptr, 0, 0}, Z_OK, in.seq};
    size_t consumed;
    out.status = deflate_into(w, in.data.data, in.data.size, Z_NO_FLUSH, out.data, &consumed);
    if (out.status != Z_OK) {
      // Going on with the next batch would leave a gap in the stream.
      pipeline_halt(w, p, out, in.data, consumed, out.status);
      return;
    }
    lock.lock();
    // No exception may leave this thread: output that cannot be queued
    // stops it as a failed deflate does, with nothing of its input left.
    try {
      p->done.push_back(out);
    } catch (const ThreadExit&) {
      pass_thread_exit();
    } catch (...) {
      lock.unlock();
      release(in.data);
      pipeline_halt(w, p, out, ByteBuf{nullptr, 0, 0}, 0, Z_MEM_ERROR);
      return;
    }
    in.data.size = 0;
    try {
      p->spare.push_back(in.data);
    } catch (const ThreadExit&) {
      pass_thread_exit();
    } catch (...) {
      release(in.data);
    }
    --p->in_flight;
    p->idle.notify_all();
  }
}

// Waits, with the GIL released, until at most `most` batches are in flight.
void pipeline_wait(Pipeline* p, size_t most) {
  {
    std::lock_guard<std::mutex> lock(p->m);
    if (p->in_flight <= most) return;
  }
  Py_BEGIN_ALLOW_THREADS
  std::unique_lock<std::mutex> lock(p->m);
  p->idle.wait(lock, [p, most] { return p->in_flight <= most; });
  Py_END_ALLOW_THREADS
}

int emit(GzipWriter* w, PyObject* fo);

// Takes the compressed batches that are ready into the output, in order
// (after a halt, the failed batch's output last), handing the output to the
// file object where the caller alone would have. After a failed write the
// rest is still taken, unwritten, so that the output stays in order; a
// batch for which there is no room stays queued, with those after it, for a
// later call. With `emit_ok` false, nothing is handed to the file object.
// Returns 0, or -1 with the first error set.
int pipeline_collect(GzipWriter* w, bool emit_ok = true) {
  Pipeline* p = w->pipe;
  int rc = 0;
  for (;;) {
    Batch b;
    bool halt_out = false;
    {
      std::lock_guard<std::mutex> lock(p->m);
      if (!p->done.empty()) {
        b = p->done.front();  // only this thread takes from `done`
      } else if (p->halted.load(std::memory_order_relaxed) && !p->halt_out_taken) {
        b = p->halt_out;
        halt_out = true;
      } else {
        break;
      }
    }
    if (!reserve(w->out, w->out.size + b.data.size)) {
      if (rc == 0) rc = (PyErr_NoMemory(), -1);
      return rc;
    }
    {
      std::lock_guard<std::mutex> lock(p->m);
      if (halt_out) {
        p->halt_out_taken = true;
        p->halt_out.data = ByteBuf{nullptr, 0, 0};
      } else {
        p->done.pop_front();
      }
    }
    if (b.data.size) {
      std::memcpy(w->out.data + w->out.size, b.data.data, b.data.size);
      w->out.size += b.data.size;
    }
    bool piece_end = !p->piece_ends.empty() && p->piece_ends.front() == b.seq;
    if (piece_end) p->piece_ends.pop_front();
    if (rc == 0 && emit_ok && piece_end && w->out.size >= kEmitAt && w->fileobj && emit(w, w->fileobj) < 0)
      rc = -1;
    release(b.data);
  }
  return rc;
}

// Compresses in the caller's thread, with the GIL released, what the
// halted thread of `p` left uncompressed, in order; it is counted already.
// What the compressor does not take stays for a later call. Returns 0, or
// -1 with the error set.
int pipeline_compress_rest(GzipWriter* w, Pipeline* p) {
  for (;;) {
    if (p->halt_from == p->halt_in.size) {
      release(p->halt_in);
      p->halt_from = 0;
      if (p->todo.empty()) return 0;
      p->halt_in = p->todo.front().data;
      p->todo.pop_front();
    }
    int r;
    size_t consumed;
    Py_BEGIN_ALLOW_THREADS
    r = deflate_into(w, p->halt_in.data + p->halt_from, p->halt_in.size - p->halt_from, Z_NO_FLUSH, w->out,
                     &consumed);
    Py_END_ALLOW_THREADS
    p->halt_from += consumed;
    if (r != Z_OK) return raise_status(r);
  }
}

// In a child forked while the stream's thread ran: the pipeline is left to
// the parent (its thread and locks are not this process's). When the thread
// was idle its output is taken and the stream goes on in the caller, which
// compresses what a halted thread left; when it was compressing, the
// compressor's state is unknown and the stream fails. Returns 1 when the
// pipeline was the parent's, 0 when not, -1 on failure.
int pipeline_forked_away(GzipWriter* w) {
  Pipeline* p = w->pipe;
  if (!p || p->generation == g_fork_generation) return 0;
  w->pipe = nullptr;
  w->pipelined = false;
  if (p->in_flight == 0) {
    const bool halted = p->halted.load(std::memory_order_relaxed);
    auto take = [w](const ByteBuf& b) {
      if (!reserve(w->out, w->out.size + b.size)) return false;
      if (b.size) std::memcpy(w->out.data + w->out.size, b.data, b.size);
      w->out.size += b.size;
      return true;
    };
    bool whole = true;
    for (Batch& b : p->done) {
      if (!(whole = take(b.data))) break;
    }
    if (whole && halted && !p->halt_out_taken) whole = take(p->halt_out.data);
    if (whole && halted) {
      whole = pipeline_compress_rest(w, p) == 0;
      if (whole && !p->reported) w->pending = p->halt_status;
    }
    if (whole) return 1;
  }
  w->closed = true;
  w->zs_ready = false;  // its state is not to be trusted, not even by deflateEnd
  w->native = nullptr;   // nor joined: its workers, if any, stayed with the parent
  Py_CLEAR(w->fileobj);
  PyErr_SetString(PyExc_RuntimeError, "the gzip write stream was compressing in another thread when the process forked");
  return -1;
}

// Stops the thread and frees the queues; output not yet taken is lost, so
// this is for a stream being destroyed, or after pipeline_quiesce.
void pipeline_discard(GzipWriter* w) {
  if (pipeline_forked_away(w) < 0) PyErr_Clear();
  Pipeline* p = w->pipe;
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(p->m);
    p->stop = true;
    p->work.notify_all();
  }
  Py_BEGIN_ALLOW_THREADS
  pipeline_join(p);
  Py_END_ALLOW_THREADS
  pipes_leave(p);
  if (p->halted.load(std::memory_order_relaxed) && !p->reported) w->pending = p->halt_status;
  for (Batch& b : p->todo) release(b.data);
  for (Batch& b : p->done) release(b.data);
  for (ByteBuf& b : p->spare) release(b);
  release(p->halt_out.data);
  release(p->halt_in);
  delete p;
  w->pipe = nullptr;
}

// Waits for every batch in flight and takes its output, and after a halt
// compresses the rest; the thread is then stopped, and the caller has the
// compressor to itself.
int pipeline_quiesce(GzipWriter* w, bool emit_ok) {
  if (pipeline_forked_away(w) < 0) return -1;
  Pipeline* p = w->pipe;
  if (!p) return 0;
  pipeline_wait(p, 0);
  int rc = pipeline_collect(w, emit_ok);
  const bool halted = p->halted.load(std::memory_order_acquire);
  // Output left for a later call (the thread is idle, or gone).
  if (!p->done.empty() || (halted && !p->halt_out_taken)) return rc;
  if (halted && (rc < 0 || pipeline_compress_rest(w, p) < 0)) return -1;
  pipeline_discard(w);
  return rc;
}

// Raises the failure of the stream's compressing thread that no call has
// raised yet, if any: the call that raises it takes nothing in. Returns 0
// when there is none, else -1.
int report_thread_failure(GzipWriter* w) {
  if (pipeline_forked_away(w) < 0) return -1;
  int status = w->pending;
  Pipeline* p = w->pipe;
  if (status == Z_OK && p && !p->reported && p->halted.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(p->m);
    status = p->halt_status;
    p->reported = true;
  }
  w->pending = Z_OK;
  return status == Z_OK ? 0 : raise_status(status);
}

// Hands the full batch on to the thread, starting it the first time; with
// kDepth batches in flight, waits for one. Returns 1 when handed on, 0 when
// the caller is to compress it (no thread could be started, or there is no
// buffer to gather on in), -1 on error.
VELM_CATCHES_THREAD_EXIT int pipeline_hand_on(GzipWriter* w) {
  int forked = pipeline_forked_away(w);
  if (forked != 0) return forked < 0 ? -1 : 0;
  // A halted thread's rest goes before this batch, and a new thread takes on.
  if (w->pipe && w->pipe->halted.load(std::memory_order_acquire) && pipeline_quiesce(w, false) < 0) return -1;
  if (!w->pipe) {
    Pipeline* p = new (std::nothrow) Pipeline;
    if (!p) return 0;
    w->pipe = p;
    // The thread is made with every signal blocked, which it keeps: a
    // signal sent to the process then reaches a thread that handles it
    // (the interpreter's main one, perhaps waiting in a read of its input)
    // rather than this one, which would leave that read waiting.
    sigset_t all, caller;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &caller);
    try {
      p->thread = std::thread(pipeline_run, w, p);
      // Should this fail, a fork while the thread compresses leaves the
      // child's copy of the stream broken, as it reports.
      pipes_enter(p);
    } catch (const ThreadExit&) {
      pass_thread_exit();
    } catch (...) {  // no thread to be had: the caller compresses alone
      pthread_sigmask(SIG_SETMASK, &caller, nullptr);
      delete p;
      w->pipe = nullptr;
      w->pipelined = false;
      return 0;
    }
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  }
  Pipeline* p = w->pipe;
  pipeline_wait(p, (w->workers ? kDepthAhead : kDepth) - 1);
  ByteBuf next{nullptr, 0, 0};
  const ByteBuf handed = w->fill;
  {
    std::lock_guard<std::mutex> lock(p->m);
    // The buffer to gather on in, first: with no room for one, the caller
    // compresses this batch itself and goes on in the same buffer, rather
    // than be left without one in the middle of a piece.
    if (!p->spare.empty()) {
      next = p->spare.back();
      p->spare.pop_back();
    } else if (!reserve(next, kBatch)) {
      return 0;
    }
    // Then queued: when that runs out of memory, nothing has changed hands
    // (the batch stays gathered, not counted).
    bool queued = !allocation_fails();
    if (queued) {
      try {
        p->todo.push_back(Batch{w->fill, Z_OK, p->handed + 1});
      } catch (const std::bad_alloc&) {
        queued = false;
      }
    }
    if (!queued) {
      release(next);
      PyErr_NoMemory();
      return -1;
    }
    ++p->handed;
    // Should the thread have halted meanwhile, the batch stays queued for
    // the caller, as those before it.
    if (!p->halted.load(std::memory_order_relaxed)) {
      ++p->in_flight;
      p->work.notify_one();
    }
  }
  w->fill = next;
  // Counted once handed on, beside the thread's deflate (which only reads
  // the batch too; its buffer is reused only by a later hand-on).
  count_in(w, handed.data, handed.size);
  return 1;
}

// The end of a piece: its last batch is where output may go out.
int pipeline_end_piece(GzipWriter* w) {
  int forked = pipeline_forked_away(w);
  if (forked < 0) return -1;
  if (forked > 0) return w->out.size >= kEmitAt && emit(w, w->fileobj) < 0 ? -1 : 0;
  Pipeline* p = w->pipe;
  if (p->handed != p->piece_start) {
    p->piece_ends.push_back(p->handed);
    p->piece_start = p->handed;
  }
  return pipeline_collect(w);
}

// How much of `len` bytes a call of the file object's write took, from what
// it returned. A raw file object (io.RawIOBase) answers as io.BufferedWriter
// expects of one: the count written, or None when it would block. Any other
// file object is taken at its word only when it returns an int below `len`:
// most return len or None (a plain `write` that appends), and the host's
// gzip writer never reads the result. Returns the count, or -1 with an error
// set: BlockingIOError when nothing could be written, `done` being the
// bytes of this piece written before.
Py_ssize_t taken(PyObject* result, bool raw, Py_ssize_t len, Py_ssize_t done) {
  Py_ssize_t n = len;
  if (raw) {
    if (result != Py_None) {
      n = PyNumber_AsSsize_t(result, PyExc_ValueError);
      if (n == -1 && PyErr_Occurred()) return -1;
      if (n < 0 || n > len) {
        PyErr_Format(PyExc_OSError, "raw write() returned invalid length %zd (should have been between 0 and %zd)",
                     n, len);
        return -1;
      }
    } else {
      n = 0;
    }
  } else if (PyLong_Check(result) && !PyBool_Check(result)) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(result, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (!overflow && v >= 0 && v < len) n = static_cast<Py_ssize_t>(v);
  }
  if (n == 0) {
    // Nothing taken: going on would never end.
    Ref args(Py_BuildValue("(isn)", EAGAIN, "write could not complete without blocking", done));
    if (args) PyErr_SetObject(PyExc_BlockingIOError, args.get());
    return -1;
  }
  return n;
}

// Writes p[0, n) to `fo` through its write, one bytes value per call, the
// rest again after a short write. Returns the bytes written: n, or fewer
// with an error set.
size_t write_all(const ModuleState& st, PyObject* fo, bool raw, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const Py_ssize_t len = static_cast<Py_ssize_t>(n - done);
    Ref piece(PyBytes_FromStringAndSize(p + done, len));
    if (!piece) return done;
    Ref r(PyObject_CallMethodOneArg(fo, st.s_write.get(), piece.get()));
    if (!r) return done;
    Py_ssize_t k = taken(r.get(), raw, len, static_cast<Py_ssize_t>(done));
    if (k < 0) return done;
    done += static_cast<size_t>(k);
  }
  return done;
}

// Hands the gathered compressed output to `fo.write`. What a failing write
// leaves unwritten stays gathered, in front of what comes next.
int emit(GzipWriter* w, PyObject* fo) {
  const size_t n = w->out.size;
  size_t done = write_all(*w->state, fo, w->raw, reinterpret_cast<char*>(w->out.data), n);
  if (done < n) {
    std::memmove(w->out.data, w->out.data + done, n - done);
    w->out.size = n - done;
    return -1;
  }
  w->out.size = 0;
  if (w->out.cap > kKeepCap) release(w->out);
  return 0;
}

// After a failure inside a piece, some of which is gathered (or compressed)
// already: a piece cut short would leave the member's text broken from
// there on, so the rest of it is gathered too, for a later call to
// compress, and the failure is raised by the next call instead, which takes
// nothing in (as a failure of the compressing thread is). Only when there
// is no room for the rest either, or the stream cannot go on, does this
// piece's call raise it. Returns 0, or -1 with the error set.
int keep_rest_of_piece(GzipWriter* w, const unsigned char* p, size_t n) {
  if (w->closed || !PyErr_ExceptionMatches(PyExc_MemoryError) || !reserve(w->fill, w->fill.size + n)) return -1;
  PyErr_Clear();
  if (n) std::memcpy(w->fill.data + w->fill.size, p, n);
  w->fill.size += n;
  if (w->pending == Z_OK) w->pending = Z_MEM_ERROR;
  return 0;
}

// The body of a write; the lock is held. The whole piece goes into the
// member before any output is handed to the file object, as the host's
// writer compresses a piece before writing: a file object that fails or
// would block leaves every record whole in the stream.
int write_locked(GzipWriter* w, const unsigned char* p, size_t n) {
  if (w->closed || !w->fileobj) return raise_closed();
  // A failure of the compressing thread (in a batch of an earlier piece,
  // which the member keeps whole) fails this piece before any of it is
  // counted, as the host's writer leaves out a piece it fails to compress.
  if (report_thread_failure(w) < 0) return -1;
  bool begun = false;  // some of the piece is gathered
  while (n) {
    if (!reserve(w->fill, kBatch)) {
      PyErr_NoMemory();
      return begun ? keep_rest_of_piece(w, p, n) : -1;
    }
    size_t take = w->fill.size < kBatch ? kBatch - w->fill.size : 0;
    if (take > n) take = n;
    if (take) {
      std::memcpy(w->fill.data + w->fill.size, p, take);
      w->fill.size += take;
      p += take;
      n -= take;
      begun = true;
    }
    if (w->fill.size >= kBatch) {
      int handed = w->pipelined ? pipeline_hand_on(w) : 0;
      if (handed < 0 || (handed == 0 && drain(w, Z_NO_FLUSH, false) < 0))
        return begun ? keep_rest_of_piece(w, p, n) : -1;
    }
  }
  if (w->pipe) return pipeline_end_piece(w);
  if (w->out.size >= kEmitAt && emit(w, w->fileobj) < 0) return -1;
  return 0;
}

void put32le(unsigned char* p, unsigned long v) {
  p[0] = v & 0xff;
  p[1] = (v >> 8) & 0xff;
  p[2] = (v >> 16) & 0xff;
  p[3] = (v >> 24) & 0xff;
}

void free_buffers(GzipWriter* w) {
  release(w->fill);
  release(w->out);
}

// The body of close; the lock is held. The stream counts as closed from the
// start, as the host's writer drops its file object before the last writes.
// Output that the file object did not take stays with the stream, with the
// file object, and goes out on a later close. A failure of the compressing
// thread not raised yet is raised instead, the stream left open, unless
// `report` is false.
int close_locked(GzipWriter* w, bool report) {
  if (w->closed) {
    if (!w->fileobj) return 0;
    if (emit(w, w->fileobj) < 0) return -1;
    Py_CLEAR(w->fileobj);
    free_buffers(w);
    return 0;
  }
  if (pipeline_quiesce(w) < 0) return -1;  // still open: nothing is lost
  if (report && report_thread_failure(w) < 0) return -1;
  w->closed = true;
  int rc = drain(w, Z_FINISH);
  if (rc == 0) {
    if (!reserve(w->out, w->out.size + 8)) {
      PyErr_NoMemory();
      rc = -1;
    } else {
      put32le(w->out.data + w->out.size, w->crc);
      put32le(w->out.data + w->out.size + 4, static_cast<unsigned long>(w->size & 0xffffffffULL));
      w->out.size += 8;
    }
  }
  end_compressor(w);
  if (rc == 0) {
    rc = emit(w, w->fileobj);
    if (rc < 0 && w->out.size) return rc;  // kept for a later close
  }
  Py_CLEAR(w->fileobj);
  free_buffers(w);
  return rc;
}

int close_stream(PyObject* stream, bool report) {
  GzipWriter* w = as_writer(stream);
  if (w->closed && !w->fileobj) return 0;
  if (enter(w) < 0) return -1;
  Locked guard{w};
  return close_locked(w, report);
}

// ---- the Python face ---------------------------------------------------------

PyObject* write_method(PyObject* self, PyObject* data) {
  GzipWriter* w = as_writer(self);
  if (w->closed) return raise_closed(), nullptr;
  Py_buffer view;
  if (PyBytes_Check(data) || PyByteArray_Check(data)) {
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
  } else {
    // Any other object goes through a memoryview, as in the host's writer:
    // its byte count is the result even when it cannot be compressed.
    Ref mv(PyMemoryView_FromObject(data));
    if (!mv) return nullptr;
    if (PyMemoryView_GET_BUFFER(mv.get())->len == 0) return PyLong_FromLong(0);
    if (PyObject_GetBuffer(mv.get(), &view, PyBUF_SIMPLE) < 0) return nullptr;
  }
  Py_ssize_t len = view.len;
  int rc = 0;
  if (len > 0) {
    if (enter(w) < 0) {
      rc = -1;
    } else {
      Locked guard{w};
      rc = write_locked(w, static_cast<const unsigned char*>(view.buf), static_cast<size_t>(len));
    }
  }
  PyBuffer_Release(&view);
  if (rc < 0) return nullptr;
  return PyLong_FromSsize_t(len);
}

PyObject* flush_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kw[] = {"zlib_mode", nullptr};
  GzipWriter* w = as_writer(self);
  PyObject* mode_obj = nargs > 0 ? args[0] : nullptr;
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "flush() takes from 1 to 2 positional arguments but %zd were given", nargs + 1);
    return nullptr;
  }
  if (kwnames) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, i);
      if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, kw[0]) != 0) {
        PyErr_Format(PyExc_TypeError, "flush() got an unexpected keyword argument '%S'", key);
        return nullptr;
      }
      if (mode_obj) {
        PyErr_SetString(PyExc_TypeError, "flush() got multiple values for argument 'zlib_mode'");
        return nullptr;
      }
      mode_obj = args[nargs + i];
    }
  }
  if (w->closed) return raise_closed(), nullptr;
  int mode = Z_SYNC_FLUSH;
  if (mode_obj) {
    long m = PyLong_AsLong(mode_obj);
    if (m == -1 && PyErr_Occurred()) return nullptr;
    if (m > INT_MAX || m < INT_MIN) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
      return nullptr;
    }
    mode = static_cast<int>(m);
  }
  if (mode != Z_NO_FLUSH && mode != Z_PARTIAL_FLUSH && mode != Z_SYNC_FLUSH && mode != Z_FULL_FLUSH &&
      mode != Z_BLOCK) {
    PyErr_Format(PyExc_ValueError, "flush mode %d is not supported by a gzip write stream", mode);
    return nullptr;
  }
  Ref fo;
  {
    if (enter(w) < 0) return nullptr;
    Locked guard{w};
    if (w->closed) return raise_closed(), nullptr;
    fo = Ref::borrow(w->fileobj);
    if (report_thread_failure(w) < 0) return nullptr;
    if (drain(w, mode) < 0) return nullptr;
    if (emit(w, fo.get()) < 0) return nullptr;
  }
  Ref r(PyObject_CallMethodNoArgs(fo.get(), w->state->s_flush.get()));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

PyObject* gw_write(PyObject* self, PyObject* data) {
  return boundary([&] { return write_method(self, data); });
}

PyObject* gw_flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] { return flush_method(self, args, nargs, kwnames); });
}

PyObject* gw_close(PyObject* self, PyObject*) {
  if (boundary([&] { return gzip_writer_close(self); }) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* gw_get_closed(PyObject* self, void*) { return PyBool_FromLong(as_writer(self)->closed); }

// A stream dropped while open finishes its member, as the host's writer does
// when it is finalised, and one closed with output left over tries once more
// to deliver it; errors are swallowed.
void gw_finalize(PyObject* self) {
  GzipWriter* w = as_writer(self);
  if (!w->calls.lock || (w->closed && !w->fileobj)) return;
  FetchedError pending = FetchedError::fetch(false);
  if (boundary([&] { return close_stream(self, false); }) < 0) PyErr_Clear();
  pending.restore();
}

int gw_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_writer(self)->fileobj);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int gw_clear(PyObject* self) {
  Py_CLEAR(as_writer(self)->fileobj);
  return 0;
}

void gw_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  GzipWriter* w = as_writer(self);
  pipeline_discard(w);
  if (w->zs_ready) end_compressor(w);
  free_buffers(w);
  w->calls.dispose();
  Py_CLEAR(w->fileobj);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// _fail_allocations(n): for the tests, the allocation of write streams that
// follows n successful ones fails as out of memory (n negative: none fails).
// Returns the count set before, less the allocations made since: negative
// once the failing one has been reached (or when none was to fail).
PyObject* set_allocations_left(std::atomic<long>& counter, PyObject* n) {
  long after = PyLong_AsLong(n);
  if (after == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromLong(counter.exchange(after, std::memory_order_relaxed));
}

PyObject* gw_fail_allocations(PyObject*, PyObject* n) { return set_allocations_left(g_allocations_left, n); }

// _fail_thread_allocations(n): the same for the allocations of the streams'
// compressing threads.
PyObject* gw_fail_thread_allocations(PyObject*, PyObject* n) {
  return set_allocations_left(g_thread_allocations_left, n);
}

PyMethodDef gw_methods[] = {
    {"write", gw_write, METH_O, "Compress bytes-like data into the member; returns its length in bytes."},
    {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gw_flush)),
     METH_FASTCALL | METH_KEYWORDS,
     "Flush the compressor (Z_SYNC_FLUSH by default) and the file object."},
    {"close", gw_close, METH_NOARGS, "Finish the member: rest of the compressed data and the trailer."},
    {"_fail_allocations", gw_fail_allocations, METH_O, nullptr},
    {"_fail_thread_allocations", gw_fail_thread_allocations, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gw_getset[] = {
    {"closed", gw_get_closed, nullptr, "True once the member is finished.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot gw_slots[] = {
    {Py_tp_doc, const_cast<char*>("The write stream of one gzip member over a file object.")},
    {Py_tp_traverse, reinterpret_cast<void*>(gw_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gw_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gw_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(gw_finalize)},
    {Py_tp_methods, gw_methods},
    {Py_tp_getset, gw_getset},
    {0, nullptr},
};

PyType_Spec gw_spec = {
    "velm_coder.coder.GzipWriter",
    sizeof(GzipWriter),
    0,
    kNativeTypeFlags,
    gw_slots,
};

// The FNAME field as the host's writer derives it from `name`: the last path
// component of a str or bytes name, in Latin-1, less a final ".gz"; empty
// when there is none or it cannot be represented.
int header_name(const ModuleState& st, PyObject* file_obj, Ref& out) {
  Ref name(PyObject_GetAttr(file_obj, st.s_name.get()));
  if (!name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    out = Ref(PyBytes_FromStringAndSize(nullptr, 0));
    return out ? 0 : -1;
  }
  Ref fname;
  if (PyUnicode_Check(name.get())) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(name.get());
    Py_ssize_t slash = PyUnicode_FindChar(name.get(), '/', 0, len, -1);
    if (slash == -2) return -1;
    Ref base(PyUnicode_Substring(name.get(), slash + 1, len));
    if (!base) return -1;
    fname = Ref(PyUnicode_AsLatin1String(base.get()));
    if (!fname) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
      PyErr_Clear();
      fname = Ref(PyBytes_FromStringAndSize(nullptr, 0));
    }
  } else if (PyBytes_Check(name.get())) {
    const char* p = PyBytes_AS_STRING(name.get());
    Py_ssize_t len = PyBytes_GET_SIZE(name.get());
    Py_ssize_t start = len;
    while (start > 0 && p[start - 1] != '/') --start;
    fname = Ref(PyBytes_FromStringAndSize(p + start, len - start));
  } else {
    fname = Ref(PyBytes_FromStringAndSize(nullptr, 0));
  }
  if (!fname) return -1;
  Py_ssize_t n = PyBytes_GET_SIZE(fname.get());
  if (n >= 3 && std::memcmp(PyBytes_AS_STRING(fname.get()) + n - 3, ".gz", 3) == 0)
    fname = Ref(PyBytes_FromStringAndSize(PyBytes_AS_STRING(fname.get()), n - 3));
  out = fname;
  return out ? 0 : -1;
}

int put_bytes(const ModuleState& st, PyObject* fo, bool raw, const char* p, Py_ssize_t n) {
  return write_all(st, fo, raw, p, static_cast<size_t>(n)) == static_cast<size_t>(n) ? 0 : -1;
}

// Whole seconds since the epoch, from the clock behind the host's time.time().
unsigned long now_seconds() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<unsigned long>(std::time(nullptr));
  return static_cast<unsigned long>(ts.tv_sec);
}

}  // namespace

PyObject* gzip_writer_open(ModuleState& st, PyObject* file_obj) {
  if (file_obj == Py_None) {
    // The host's writer falls back to opening a file by name, and the name is None.
    PyErr_SetString(PyExc_TypeError, "expected str, bytes or os.PathLike object, not NoneType");
    return nullptr;
  }
  Ref fname;
  if (header_name(st, file_obj, fname) < 0) return nullptr;
  const int raw = PyObject_IsInstance(file_obj, st.raw_io_base.get());
  if (raw < 0) return nullptr;

  Ref self(reinterpret_cast<PyObject*>(
      PyObject_GC_New(GzipWriter, reinterpret_cast<PyTypeObject*>(st.gzip_writer_type.get()))));
  if (!self) return nullptr;
  GzipWriter* w = as_writer(self.get());
  w->state = &st;
  w->fileobj = nullptr;
  w->raw = raw;
  w->calls = CallLock{};
  std::memset(&w->zs, 0, sizeof w->zs);
  w->native = nullptr;
  w->workers = 0;
  w->zs_ready = false;
  w->closed = true;  // until fully set up, so that dropping it does nothing
  w->crc = crc32(0L, Z_NULL, 0);
  w->size = 0;
  w->fill = w->out = ByteBuf{nullptr, 0, 0};
  w->pipelined = w->pipe_default = false;
  w->pipe = nullptr;
  w->pending = Z_OK;
  PyObject_GC_Track(self.get());

  if (w->calls.init() < 0) return nullptr;
  int r;
  if (native_deflate_enabled()) {
    w->native = deflater_new();
    r = w->native ? Z_OK : Z_MEM_ERROR;
    int threads = writer_threads();
    w->workers = threads > 1 ? threads - 1 : 0;
    w->pipelined = w->pipe_default = w->workers > 0;
  } else {
    r = deflateInit2(&w->zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  }
  if (r != Z_OK) {
    if (r == Z_MEM_ERROR)
      PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for compression object");
    else
      PyErr_Format(PyExc_SystemError, "Error %d while creating compression object", r);
    return nullptr;
  }
  w->zs_ready = true;
  w->fileobj = Py_NewRef(file_obj);
  w->closed = false;

  // The header, in the same pieces as the host's writer writes it. Should one
  // of them fail, the stream is dropped and finishes itself like the host's.
  Py_ssize_t nlen = PyBytes_GET_SIZE(fname.get());
  unsigned char mtime[4];
  put32le(mtime, now_seconds());
  const char flags = nlen ? 8 : 0;
  if (put_bytes(st, file_obj, raw, "\037\213", 2) < 0 || put_bytes(st, file_obj, raw, "\010", 1) < 0 ||
      put_bytes(st, file_obj, raw, &flags, 1) < 0 ||
      put_bytes(st, file_obj, raw, reinterpret_cast<char*>(mtime), 4) < 0 ||
      put_bytes(st, file_obj, raw, "\002", 1) < 0 || put_bytes(st, file_obj, raw, "\377", 1) < 0)
    return nullptr;
  if (nlen) {
    std::string field(PyBytes_AS_STRING(fname.get()), static_cast<size_t>(nlen));
    field.push_back('\0');
    if (put_bytes(st, file_obj, raw, field.data(), static_cast<Py_ssize_t>(field.size())) < 0) return nullptr;
  }
  return self.release();
}

bool is_gzip_writer(const ModuleState& st, PyObject* obj) {
  return Py_IS_TYPE(obj, reinterpret_cast<PyTypeObject*>(st.gzip_writer_type.get()));
}

void gzip_writer_begin_pipeline(PyObject* stream) { as_writer(stream)->pipelined = true; }

int gzip_writer_end_pipeline(PyObject* stream) {
  GzipWriter* w = as_writer(stream);
  w->pipelined = w->pipe_default;
  if (!w->pipe && w->pending == Z_OK) return 0;
  if (enter(w) < 0) return -1;
  Locked guard{w};
  if (pipeline_quiesce(w) < 0) return -1;
  return report_thread_failure(w);
}

int gzip_writer_write(PyObject* stream, const char* data, size_t n) {
  GzipWriter* w = as_writer(stream);
  if (w->closed) return raise_closed();
  if (n == 0) return 0;
  if (enter(w) < 0) return -1;
  Locked guard{w};
  return write_locked(w, reinterpret_cast<const unsigned char*>(data), n);
}

int gzip_writer_close(PyObject* stream) { return close_stream(stream, true); }

int gzip_writer_type_ready(PyObject* module) {
  ModuleState& st = module_state(module);
  // Once per process: a child forked while a stream compresses on its own
  // thread learns that the thread stayed behind.
  static bool fork_handler = false;
  if (!fork_handler) {
    if (!deflater_fork_handlers() || pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0) {
      PyErr_SetString(PyExc_RuntimeError, "cannot register the fork handler of the gzip writer");
      return -1;
    }
    fork_handler = true;
  }
  {
    Ref io(PyImport_ImportModule("io"));
    if (!io) return -1;
    st.raw_io_base = Ref(PyObject_GetAttrString(io.get(), "RawIOBase"));
    if (!st.raw_io_base) return -1;
  }
  if (make_type(module, &gw_spec, st.gzip_writer_type) < 0) return -1;
  auto* t = reinterpret_cast<PyTypeObject*>(st.gzip_writer_type.get());
  Ref version(PyUnicode_FromString(zlibVersion()));
  if (!version || PyDict_SetItemString(t->tp_dict, "_zlib_version", version.get()) < 0) return -1;
  if (deflate_select_ready(t->tp_dict) < 0) return -1;
  PyType_Modified(t);
  return 0;
}

}  // namespace velm
