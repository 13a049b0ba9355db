// The member reader (see member_reader.h).
//
// The caller's object is read in blocks of a megabyte (file_obj.read(n)),
// and each member is inflated as its text is needed, about a megabyte at a
// time with the GIL released, straight into the text handed to the record
// parser; the CRC-32 and length are computed on the way. Nothing is inflated
// twice, except the first 32 KiB of a candidate member while salvaging.
//
// Its failures are the host gzip reader's, with the same types and texts:
// zlib.error for damaged compressed data, EOFError when the input ends inside
// a member, gzip.BadGzipFile for a wrong CRC-32 or length, a header that is
// not gzip or an unknown compression method. A failure inside a member's
// text reaches the record parser after the text before it, at the read that
// cannot be completed; a wrong CRC-32 or length only at a read past the end
// of the text (the record parser stops at "]" without one, as over the host's
// reader). Either way the member's status keeps it.
#include "decoding/member_reader.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/cpython_internals.h"
#include "common/errors.h"
#include "common/heap_type.h"
#include "decoding/byte_source.h"
#include "decoding/decoding.h"
#include "decoding/inflate_check.h"
#include "decoding/member_inflater.h"
#include "decoding/json_scanner.h"
#include "decoding/utf8.h"
#include "encoding/gzip_writer.h"
#include "encoding/json_writer.h"

namespace velm {
namespace {

constexpr size_t kReadBytes = 1 << 20;     // one read of the caller's object
constexpr size_t kTextStep = 1 << 20;      // text inflated at once
constexpr size_t kGilFreeAt = 1 << 16;     // input worth releasing the GIL for
constexpr size_t kKeepBehind = 1 << 20;    // compressed bytes kept behind, for salvaging
constexpr size_t kMaxHeader = 1 << 20;     // longest header fields accepted
constexpr size_t kProbeText = 32 << 10;    // text a candidate member must inflate to
constexpr size_t kProbeMinText = 64;       // ...or at least this, before its damage
const char kEndedEarly[] = "Compressed file ended before the end-of-stream marker was reached";

enum class FaultKind { kNone, kZlib, kEof, kBadGzip };

struct Fault {
  FaultKind kind = FaultKind::kNone;
  std::string message;
  explicit operator bool() const { return kind != FaultKind::kNone; }
};

// Parses a gzip header at p[0:n]: its length (> 0), 0 when more bytes are
// needed, -1 when it is not one (`fault` says why). `strict`: reserved flag
// bits must be clear too (a candidate found by searching).
long parse_header(const unsigned char* p, size_t n, bool strict, Fault* fault) {
  if (n < 2) return 0;
  if (p[0] != 0x1f || p[1] != 0x8b) {
    fault->kind = FaultKind::kBadGzip;
    fault->message = "Not a gzipped file";
    return -1;
  }
  if (n < 10) return 0;
  if (p[2] != 8) {
    fault->kind = FaultKind::kBadGzip;
    fault->message = "Unknown compression method";
    return -1;
  }
  const unsigned flags = p[3];
  if (strict && (flags & 0xE0)) {
    fault->kind = FaultKind::kBadGzip;
    fault->message = "reserved header flags set";
    return -1;
  }
  size_t at = 10;
  if (flags & 4) {  // FEXTRA
    if (n < at + 2) return 0;
    at += 2 + (p[at] | (p[at + 1] << 8));
  }
  for (unsigned bit : {8u, 16u}) {  // FNAME, FCOMMENT
    if (!(flags & bit)) continue;
    const void* z = at < n ? std::memchr(p + at, 0, n - at) : nullptr;
    if (!z) {
      if (n - 10 > kMaxHeader) {
        fault->kind = FaultKind::kBadGzip;
        fault->message = "gzip header field too long";
        return -1;
      }
      return 0;
    }
    at = static_cast<size_t>(static_cast<const unsigned char*>(z) - p) + 1;
  }
  if (flags & 2) at += 2;  // FHCRC
  if (at > n) return 0;
  return static_cast<long>(at);
}

struct Reader;

// The text of one member, as the record parser reads it.
class MemberSource : public ByteSource {
 public:
  MemberSource(PyObject* reader, size_t member) : owner_(Ref::borrow(reader)), member_(member) {}
  int seek_first() override;
  Py_ssize_t read(size_t n, std::string& out) override;
  int read_on_for_damage() override;
  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(owner_.get());
    return 0;
  }

 private:
  Reader& r() const;
  Ref owner_;
  size_t member_;
};

struct Reader {
  PyObject_HEAD
  struct State* s;
};

struct State {
  ModuleState* st = nullptr;
  Ref file;
  // file.read1 where it has one (one read of what is there: a pipe's input
  // is taken as it comes), else file.read.
  Ref read;
  bool salvage = false;
  bool busy = false;

  // Input: in[0] is at offset in_base of what was read; in_pos is the next
  // byte not consumed.
  std::string in;
  size_t in_pos = 0;
  unsigned long long in_base = 0;
  bool in_eof = false;
  unsigned long long bytes_read = 0;

  // The members.
  size_t member = 0;               // number of the current one; 0 before the first
  bool finished = true;            // the current member has been read to its end
  bool ended = false;              // no member follows
  bool broken = false;             // the current member's end is unknown
  unsigned long long member_start = 0, member_end = 0, trailing = 0;
  MemberInflater inflater;
  bool stream_end = false;
  uLong crc = 0;
  unsigned long long text_size = 0;
  int first = -1, last = -1;
  bool intact = false;
  bool headerless = false;  // its data follows the member before it, without a header
  Fault fault;

  // Text inflated and not yet handed out.
  std::string text;
  size_t text_pos = 0;

  unsigned long long pos() const { return in_base + in_pos; }
  size_t avail() const { return in.size() - in_pos; }

  // Reads more of the caller's object: 1, 0 at its end, -1 with an exception.
  int read_more() {
    if (in_eof) return 0;
    // What is consumed goes, but for the bytes kept for salvaging.
    unsigned long long keep = pos();
    if (salvage) {
      unsigned long long behind = keep > kKeepBehind ? keep - kKeepBehind : 0;
      keep = member_start > behind ? member_start : behind;
      if (keep > pos()) keep = pos();
    }
    if (keep > in_base && keep - in_base >= in.size() / 2) {
      size_t drop = static_cast<size_t>(keep - in_base);
      in.erase(0, drop);
      in_pos -= drop;
      in_base += drop;
    }
    Ref size(PyLong_FromSize_t(kReadBytes));
    if (!size) return -1;
    Ref chunk(PyObject_CallOneArg(read.get(), size.get()));
    if (!chunk) return -1;
    Py_buffer view;
    if (PyObject_GetBuffer(chunk.get(), &view, PyBUF_SIMPLE) < 0) return -1;
    in.append(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    const Py_ssize_t got = view.len;
    PyBuffer_Release(&view);
    bytes_read += static_cast<unsigned long long>(got);
    if (got == 0) in_eof = true;
    return got > 0;
  }

  // At least n bytes unconsumed, unless the input ends first: 1 when there
  // are, 0 when not, -1 with an exception.
  int need(size_t n) {
    while (avail() < n) {
      int r = read_more();
      if (r <= 0) return r;
    }
    return 1;
  }

  void fail(FaultKind kind, std::string message) {
    if (!fault) {
      fault.kind = kind;
      fault.message = std::move(message);
    }
  }

  // Raises the member's fault as the host's gzip reader raises it.
  void raise_fault() const {
    switch (fault.kind) {
      case FaultKind::kZlib:
        PyErr_SetString(st->zlib_error.get(), fault.message.c_str());
        return;
      case FaultKind::kEof:
        PyErr_SetString(PyExc_EOFError, fault.message.c_str());
        return;
      case FaultKind::kBadGzip: {
        Ref cls(PyObject_GetAttrString(st->gzip.get(), "BadGzipFile"));
        if (cls) PyErr_SetString(cls.get(), fault.message.c_str());
        return;
      }
      case FaultKind::kNone:
        PyErr_SetString(PyExc_SystemError, "no fault to raise");
        return;
    }
  }

  // Whether members are inflated by the coder's own inflater.
  bool own_inflater() const { return st->own_inflater && !zlib_chosen(); }

  int ready_inflate() { return inflater.start(own_inflater(), st->zlib_error.get()); }

  // Starts the member whose header is at the input's position.
  int begin_member(size_t header_len, bool no_header = false) {
    if (ready_inflate() < 0) return -1;
    headerless = no_header;
    ++member;
    finished = false;
    broken = false;
    stream_end = false;
    crc = 0;
    text_size = 0;
    first = last = -1;
    intact = false;
    fault = Fault();
    text.clear();
    text_pos = 0;
    member_start = pos();
    member_end = 0;
    in_pos += header_len;
    return 0;
  }

  // Starts a member that cannot be read: its header is damaged.
  void begin_broken(Fault f) {
    headerless = false;
    ++member;
    finished = false;
    broken = true;
    stream_end = true;
    crc = 0;
    text_size = 0;
    first = last = -1;
    intact = false;
    fault = std::move(f);
    text.clear();
    text_pos = 0;
    member_start = member_end = pos();
  }

  // Inflates the next text of the member into `text` (emptied first):
  // 0 with text, or with none when the member's text has ended (its
  // status set); -1 with an exception.
  int inflate_more() {
    text.clear();
    text_pos = 0;
    while (!stream_end) {
      if (avail() == 0) {
        int r = read_more();
        if (r < 0) return -1;
        if (r == 0) {
          fail(FaultKind::kEof, kEndedEarly);
          broken = true;
          stream_end = true;
          member_end = pos();
          return 0;
        }
      }
      text.resize(kTextStep);
      const size_t in_len = avail();
      const auto* src = reinterpret_cast<const unsigned char*>(&in[in_pos]);
      auto* dst = reinterpret_cast<unsigned char*>(&text[0]);
      MemberInflater::Status status;
      size_t consumed, produced;
      uLong c = crc;
      if (in_len >= kGilFreeAt) {
        Py_BEGIN_ALLOW_THREADS
        status = inflater.run(src, in_len, dst, kTextStep, &consumed, &produced);
        c = crc32(c, dst, static_cast<uInt>(produced));
        Py_END_ALLOW_THREADS
      } else {
        status = inflater.run(src, in_len, dst, kTextStep, &consumed, &produced);
        c = crc32(c, dst, static_cast<uInt>(produced));
      }
      if (status == MemberInflater::Status::kNoMemory) {
        PyErr_NoMemory();
        return -1;
      }
      crc = c;
      in_pos += consumed;
      text.resize(produced);
      if (produced) {
        if (first < 0) first = static_cast<unsigned char>(text[0]);
        last = static_cast<unsigned char>(text[produced - 1]);
        text_size += produced;
      }
      if (status == MemberInflater::Status::kEnd) {
        stream_end = true;
        if (read_trailer() < 0) return -1;
        break;
      }
      if (status == MemberInflater::Status::kError) {
        fail(FaultKind::kZlib, inflater.error_text());
        broken = true;
        stream_end = true;
        member_end = pos();
        break;
      }
      if (produced) break;
    }
    return 0;
  }

  // The trailer after the deflate data, then the zero bytes that may pad
  // the member.
  int read_trailer() {
    int r = need(8);
    if (r < 0) return -1;
    if (r == 0) {
      fail(FaultKind::kEof, kEndedEarly);
      broken = true;
      in_pos = in.size();
      member_end = pos();
      return 0;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(in.data() + in_pos);
    const unsigned long stored_crc = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned long>(b[3]) << 24);
    const unsigned long stored_len = b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<unsigned long>(b[7]) << 24);
    in_pos += 8;
    member_end = pos();
    if (stored_crc != crc) {
      char msg[80];
      std::snprintf(msg, sizeof msg, "CRC check failed 0x%lx != 0x%lx", stored_crc, static_cast<unsigned long>(crc));
      fail(FaultKind::kBadGzip, msg);
    } else if (stored_len != (text_size & 0xffffffffULL)) {
      fail(FaultKind::kBadGzip, "Incorrect length of data produced");
    } else {
      intact = true;
    }
    return 0;
  }

  // Reads the current member to its end, its text discarded.
  int drain() {
    text.clear();
    text_pos = 0;
    while (!stream_end)
      if (inflate_more() < 0) return -1;
    text.clear();
    text_pos = 0;
    finished = true;
    return 0;
  }

  // Whether a member that inflates begins at in[at]: its header parses and
  // its text begins with "[" and is UTF-8 as far as it goes, for kProbeText
  // bytes, to the end of its data, or (at least kProbeMinText) to damage.
  // Returns 1 with the header's length in *header_len, 0, or -1 with an
  // exception.
  int probe(size_t at, size_t* header_len, bool headerless = false) {
    long h = 0;
    while (!headerless) {
      Fault f;
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
      h = parse_header(p, in.size() - at, true, &f);
      if (h < 0) return 0;
      if (h > 0) break;
      const size_t off = at - in_pos;
      int r = read_more();
      at = in_pos + off;
      if (r < 0) return -1;
      if (r == 0) return 0;
    }
    MemberInflater t;
    if (t.start(own_inflater(), st->zlib_error.get()) < 0) return -1;
    std::string out(kProbeText, '\0');
    size_t used = at + static_cast<size_t>(h);
    size_t produced = 0;
    int ok = -1;
    while (ok < 0) {
      if (used >= in.size()) {
        const size_t off_at = at - in_pos, off_used = used - in_pos;
        int r = read_more();
        at = in_pos + off_at;
        used = in_pos + off_used;
        if (r < 0) return -1;
        if (r == 0) {
          ok = produced >= kProbeMinText;
          break;
        }
      }
      size_t consumed, made;
      const MemberInflater::Status status =
          t.run(reinterpret_cast<const unsigned char*>(&in[used]), in.size() - used,
                reinterpret_cast<unsigned char*>(&out[produced]), kProbeText - produced, &consumed, &made);
      if (status == MemberInflater::Status::kNoMemory) {
        PyErr_NoMemory();
        return -1;
      }
      used += consumed;
      produced += made;
      if (status == MemberInflater::Status::kEnd || produced == kProbeText) ok = 1;
      else if (status == MemberInflater::Status::kError) ok = produced >= kProbeMinText;
    }
    if (!ok || produced == 0 || out[0] != '[') return 0;
    size_t chars;
    if (utf8::validate(out.data(), produced, &chars) == utf8::Check::kInvalid) return 0;
    *header_len = static_cast<size_t>(h);
    return 1;
  }

  // Searches from absolute offset `from` for the next member that inflates;
  // the bytes passed over are added to *skipped. 1 with the input at its
  // header (*header_len set), 0 when the input ends first, -1.
  int search(unsigned long long from, unsigned long long* skipped, size_t* header_len) {
    if (from < in_base) from = in_base;
    size_t at = static_cast<size_t>(from - in_base);
    in_pos = at;
    for (;;) {
      while (at + 3 <= in.size()) {
        const void* hit = std::memchr(in.data() + at, 0x1f, in.size() - at - 2);
        if (!hit) {
          at = in.size() - 2;
          break;
        }
        at = static_cast<size_t>(static_cast<const char*>(hit) - in.data());
        if (static_cast<unsigned char>(in[at + 1]) == 0x8b && in[at + 2] == 8) {
          *skipped += at - in_pos;
          in_pos = at;
          int r = probe(at, header_len);
          at = in_pos;
          if (r != 0) return r;
        }
        ++at;
      }
      if (at > in.size()) at = in.size();
      *skipped += at - in_pos;
      in_pos = at;
      int r = read_more();
      at = in_pos;
      if (r < 0) return -1;
      if (r == 0) {
        *skipped += in.size() - in_pos;
        in_pos = in.size();
        return 0;
      }
    }
  }

  // Moves to the next member: 1 with *offset and *skipped set, 0 at the end.
  int next_member(unsigned long long* offset, unsigned long long* skipped) {
    *skipped = 0;
    if (ended) return 0;
    if (member > 0 && !finished && drain() < 0) return -1;
    unsigned long long search_from = 0, counted_from = 0;
    bool searching = false;
    if (member > 0) {
      if (broken) {
        if (!salvage) {
          ended = true;
          return 0;
        }
        // The next member may begin anywhere after this one's header.
        searching = true;
        search_from = member_start + 1;
        // Its data may have been read past the next member's start; what
        // is skipped is counted from where it stopped being readable.
        counted_from = member_end;
      } else {
        // Zero bytes pad a member, as gzip readers take them.
        for (;;) {
          while (in_pos < in.size() && in[in_pos] == 0) ++in_pos;
          if (in_pos < in.size()) break;
          int r = read_more();
          if (r < 0) return -1;
          if (r == 0) break;
        }
      }
    }
    size_t header_len = 0;
    if (!searching) {
      int r = need(1);
      if (r < 0) return -1;
      if (r == 0) {
        ended = true;
        return 0;
      }
      Fault f;
      long h;
      for (;;) {
        h = parse_header(reinterpret_cast<const unsigned char*>(in.data() + in_pos), avail(), false, &f);
        if (h != 0) break;
        int more = read_more();
        if (more < 0) return -1;
        if (more == 0) {
          if (avail() >= 2) {
            f.kind = FaultKind::kEof;
            f.message = kEndedEarly;
          } else {  // one byte: no magic number
            f.kind = FaultKind::kBadGzip;
            f.message = "Not a gzipped file";
          }
          h = -1;
          break;
        }
      }
      if (h > 0) {
        header_len = static_cast<size_t>(h);
      } else if (f.kind == FaultKind::kBadGzip && (f.message == "Not a gzipped file" || salvage)) {
        // Salvaging, a header that does not parse is no member either.
        // Not a member: after one, bytes that are not gzip data.
        if (member == 0 && !salvage) {
          // The host shows the first two bytes as their repr.
          Ref two(PyBytes_FromStringAndSize(in.data() + in_pos, avail() >= 2 ? 2 : 1));
          Ref repr(two ? PyObject_Repr(two.get()) : nullptr);
          if (!repr) return -1;
          f.message = std::string("Not a gzipped file (") + PyUnicode_AsUTF8(repr.get()) + ")";
          fault = f;
          ended = true;
          raise_fault();
          return -1;
        }
        if (!salvage) {
          unsigned long long rest = avail();
          in_pos = in.size();
          for (;;) {
            int more = read_more();
            if (more < 0) return -1;
            if (more == 0) break;
            rest += avail();
            in_pos = in.size();
          }
          trailing = rest;
          ended = true;
          return 0;
        }
        // Two writers that appended at once without a lock leave one's
        // header, then the other's, then their data: data that inflates
        // right after a member is a member whose header is elsewhere.
        if (member > 0) {
          int raw = probe(in_pos, &header_len, true);
          if (raw < 0) return -1;
          if (raw > 0) {
            if (begin_member(0, true) < 0) return -1;
            *offset = member_start;
            return 1;
          }
        }
        searching = true;
        search_from = counted_from = pos();
      } else {
        // A member whose header is damaged or cut short.
        begin_broken(f);
        *offset = member_start;
        return 1;
      }
    }
    if (searching) {
      unsigned long long passed = 0;
      int r = search(search_from, &passed, &header_len);
      if (r < 0) return -1;
      const unsigned long long at = pos();
      if (r == 0) {
        trailing = at > counted_from ? at - counted_from : 0;
        ended = true;
        return 0;
      }
      *skipped = at > counted_from ? at - counted_from : 0;
    }
    if (begin_member(header_len) < 0) return -1;
    *offset = member_start;
    return 1;
  }
};

Reader& MemberSource::r() const { return *reinterpret_cast<Reader*>(owner_.get()); }

// A reading that lets other threads run holds the reader: another thread
// may not use it meanwhile.
struct Busy {
  State& s;
  bool ok;
  explicit Busy(State& state) : s(state), ok(!state.busy) {
    if (ok)
      s.busy = true;
    else
      PyErr_SetString(PyExc_RuntimeError, "the member reader is already reading");
  }
  ~Busy() {
    if (ok) s.busy = false;
  }
};

int MemberSource::seek_first() {
  std::string skip;
  return read(1, skip) < 0 ? -1 : 0;
}

// file_obj.read(n) of the host's reader over this member alone: n bytes
// unless the text ends first.
Py_ssize_t MemberSource::read(size_t n, std::string& out) {
  State& s = *r().s;
  if (s.member != member_ || s.finished) return 0;
  Busy busy(s);
  if (!busy.ok) return -1;
  const size_t base = out.size();
  while (out.size() - base < n) {
    if (s.text_pos == s.text.size()) {
      if (s.stream_end) {
        if (s.fault) {
          out.resize(base);
          s.raise_fault();
          return -1;
        }
        break;
      }
      if (s.inflate_more() < 0) {
        out.resize(base);
        return -1;
      }
      continue;
    }
    size_t take = s.text.size() - s.text_pos;
    if (take > n - (out.size() - base)) take = n - (out.size() - base);
    out.append(s.text, s.text_pos, take);
    s.text_pos += take;
  }
  return static_cast<Py_ssize_t>(out.size() - base);
}

int MemberSource::read_on_for_damage() {
  State& s = *r().s;
  if (s.member != member_ || s.finished) return 0;
  {
    Busy busy(s);
    if (!busy.ok) return -1;
    while (!s.stream_end)
      if (s.inflate_more() < 0) return -1;
    s.text.clear();
    s.text_pos = 0;
  }
  if (s.fault && s.fault.kind != FaultKind::kBadGzip) {
    s.raise_fault();
    return -1;
  }
  return 0;
}

// ---- the Python type --------------------------------------------------------

int reader_clear(PyObject* self) {
  auto* r = reinterpret_cast<Reader*>(self);
  if (r->s) {
    r->s->file.reset();
    r->s->read.reset();
  }
  return 0;
}

void reader_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<Reader*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  delete r->s;
  r->s = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

int reader_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* r = reinterpret_cast<Reader*>(self);
  Py_VISIT(Py_TYPE(self));
  if (r->s) {
    Py_VISIT(r->s->file.get());
    Py_VISIT(r->s->read.get());
  }
  return 0;
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const char* kwlist[] = {"file_obj", "salvage", nullptr};
    PyObject* file_obj;
    int salvage = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p:__segments__", const_cast<char**>(kwlist), &file_obj,
                                     &salvage))
      return nullptr;
    PyObject* module = PyType_GetModule(type);
    if (!module) return nullptr;
    Ref self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto* r = reinterpret_cast<Reader*>(self.get());
    r->s = new State;
    r->s->st = &module_state(module);
    r->s->file = Ref::borrow(file_obj);
    PyObject* method = nullptr;
    Ref read1_name(PyUnicode_InternFromString("read1"));
    if (!read1_name || cpython::lookup_attr(file_obj, read1_name.get(), &method) < 0) return nullptr;
    r->s->read = Ref(method);
    if (!r->s->read || !PyCallable_Check(r->s->read.get())) {
      r->s->read = Ref(PyObject_GetAttr(file_obj, r->s->st->s_read.get()));
      if (!r->s->read) return nullptr;
    }
    r->s->salvage = salvage != 0;
    return self.release();
  });
}

State* state_of(PyObject* self) {
  auto* r = reinterpret_cast<Reader*>(self);
  if (!r->s || !r->s->file) {
    PyErr_SetString(PyExc_ValueError, "the member reader is closed");
    return nullptr;
  }
  return r->s;
}

PyObject* reader_next_member(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    State* s = state_of(self);
    if (!s) return nullptr;
    Busy busy(*s);
    if (!busy.ok) return nullptr;
    unsigned long long offset = 0, skipped = 0;
    int r = s->next_member(&offset, &skipped);
    if (r < 0) return nullptr;
    if (r == 0) Py_RETURN_NONE;
    return Py_BuildValue("(KK)", offset, skipped);
  });
}

PyObject* reader_finish(PyObject* self, PyObject*) {
  return boundary([&]() -> PyObject* {
    State* s = state_of(self);
    if (!s) return nullptr;
    if (s->member == 0) Py_RETURN_NONE;
    {
      Busy busy(*s);
      if (!busy.ok) return nullptr;
      if (!s->finished && s->drain() < 0) return nullptr;
    }
    Ref fault;
    if (s->fault)
      fault = Ref(PyUnicode_DecodeUTF8(s->fault.message.data(), static_cast<Py_ssize_t>(s->fault.message.size()),
                                       "replace"));
    else
      fault = Ref::borrow(Py_None);
    if (!fault) return nullptr;
    return Py_BuildValue("(KOKOOiiO)", s->member_end, s->broken ? Py_True : Py_False, s->text_size,
                         s->intact ? Py_True : Py_False, fault.get(), s->first, s->last,
                         s->headerless ? Py_True : Py_False);
  });
}

PyObject* reader_documents(PyObject* self, PyObject* coder) {
  return boundary([&]() -> PyObject* {
    State* s = state_of(self);
    if (!s) return nullptr;
    if (s->member == 0 || s->finished) {
      PyErr_SetString(PyExc_ValueError, "no member is being read");
      return nullptr;
    }
    return make_segment_parser(*s->st, coder, std::make_unique<MemberSource>(self, s->member));
  });
}

PyObject* reader_get_trailing(PyObject* self, void*) {
  auto* r = reinterpret_cast<Reader*>(self);
  return PyLong_FromUnsignedLongLong(r->s ? r->s->trailing : 0);
}

PyObject* reader_get_bytes_read(PyObject* self, void*) {
  auto* r = reinterpret_cast<Reader*>(self);
  return PyLong_FromUnsignedLongLong(r->s ? r->s->bytes_read : 0);
}

PyObject* reader_get_position(PyObject* self, void*) {
  auto* r = reinterpret_cast<Reader*>(self);
  return PyLong_FromUnsignedLongLong(r->s ? r->s->pos() : 0);
}

// Writes what out.write is given: 0, or -1 with an exception.
int write_out(PyObject* write, std::string& out) {
  if (out.empty()) return 0;
  Ref bytes(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  out.clear();
  if (!bytes) return -1;
  Ref r(PyObject_CallOneArg(write, bytes.get()));
  return r ? 0 : -1;
}

// write_lines(documents, write, tick=None) -> (count, error): each document's
// display data (hidden fields included) as one line of JSON, as
// json.dumps(data, ensure_ascii=False) writes it (json.dumps(data) for one
// that holds a lone surrogate, which UTF-8 cannot carry), given to `write`
// a megabyte at a time; tick(count) after each write. An Exception raised by
// the documents' iterator ends the writing and is returned, after the lines
// before it have been written; any other error is raised, after them too.
PyObject* write_lines_impl(PyObject* type, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "write_lines(documents, write, tick=None)");
    return nullptr;
  }
  PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(type));
  if (!module) return nullptr;
  ModuleState& st = module_state(module);
  PyObject* write = args[1];
  PyObject* tick = nargs == 3 && args[2] != Py_None ? args[2] : nullptr;
  Ref it(PyObject_GetIter(args[0]));
  if (!it) return nullptr;
  constexpr size_t kBatch = 1 << 20;
  std::string out;
  Py_ssize_t count = 0;
  Ref error = Ref::borrow(Py_None);
  // Raises the pending exception after writing what is buffered.
  auto fail = [&]() -> PyObject* {
    FetchedError pending = FetchedError::fetch();
    if (write_out(write, out) < 0) return nullptr;
    pending.restore();
    return nullptr;
  };
  for (;;) {
    Ref doc(PyIter_Next(it.get()));
    if (!doc) {
      if (!PyErr_Occurred()) break;
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return fail();
      FetchedError e = FetchedError::fetch();
      error = Ref::borrow(e.value());
      break;
    }
    PyObject* call_args[] = {doc.get(), Py_True};
    Ref data(PyObject_VectorcallMethod(st.s_get_display_data.get(), call_args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       st.kwnames_show_hidden.get()));
    if (!data) return fail();
    const size_t before = out.size();
    Py_ssize_t chars = 0;
    JsonStatus status = write_json(st, data.get(), out, &chars);
    if (status == JsonStatus::kError) {
      out.resize(before);
      return fail();
    }
    if (status == JsonStatus::kNotUtf8) {
      out.resize(before);
      Ref text(PyObject_CallOneArg(st.json_dumps.get(), data.get()));
      if (!text) return fail();
      Py_ssize_t n;
      const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
      if (!p) return fail();
      out.append(p, static_cast<size_t>(n));
    }
    out.push_back('\n');
    ++count;
    if (out.size() >= kBatch) {
      if (write_out(write, out) < 0) return nullptr;
      if (tick) {
        Ref n(PyLong_FromSsize_t(count));
        if (!n) return nullptr;
        Ref r(PyObject_CallOneArg(tick, n.get()));
        if (!r) return nullptr;
      }
    }
  }
  if (write_out(write, out) < 0) return nullptr;
  return Py_BuildValue("(nO)", count, error.get());
}

// append_all(coder, documents, file_obj, tick=None) -> count: each document
// of the iterable through coder.append_content(doc, file_obj), as a loop of
// such calls would; once the first has opened the coder's native write
// stream, its full batches are compressed by the stream's own thread, as
// inside encode, so that what the iterable does to make each document (the
// command line decodes its JSON input) runs beside the deflate. tick(count)
// after each document. The segment is left open.
PyObject* append_all_impl(PyObject* type, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3 || nargs > 4) {
    PyErr_SetString(PyExc_TypeError, "append_all(coder, documents, file_obj, tick=None)");
    return nullptr;
  }
  PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(type));
  if (!module) return nullptr;
  ModuleState& st = module_state(module);
  PyObject* coder = args[0];
  PyObject* file_obj = args[2];
  PyObject* tick = nargs == 4 && args[3] != Py_None ? args[3] : nullptr;
  Ref it(PyObject_GetIter(args[1]));
  if (!it) return nullptr;
  // Ends the stream's compressing thread however the loop ends; the first
  // error is the one reported.
  struct Pipelined {
    Ref stream;
    ~Pipelined() {
      if (!stream) return;
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      if (gzip_writer_end_pipeline(stream.get()) < 0) {
        if (t)
          PyErr_Clear();
        else
          PyErr_Fetch(&t, &v, &tb);
      }
      PyErr_Restore(t, v, tb);
    }
  } pipelined;
  Py_ssize_t count = 0;
  for (;;) {
    Ref doc(PyIter_Next(it.get()));
    if (!doc) {
      if (PyErr_Occurred()) return nullptr;
      break;
    }
    PyObject* call_args[] = {coder, doc.get(), file_obj};
    Ref r(PyObject_VectorcallMethod(st.s_append_content.get(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    nullptr));
    if (!r) return nullptr;
    ++count;
    if (!pipelined.stream) {
      Ref stream(PyObject_GetAttr(coder, st.s_write_io.get()));
      if (!stream) return nullptr;
      if (is_gzip_writer(st, stream.get())) {
        gzip_writer_begin_pipeline(stream.get());
        pipelined.stream = std::move(stream);
      }
    }
    if (tick) {
      Ref n(PyLong_FromSsize_t(count));
      if (!n) return nullptr;
      Ref t(PyObject_CallOneArg(tick, n.get()));
      if (!t) return nullptr;
    }
  }
  if (pipelined.stream) {
    Ref stream = std::move(pipelined.stream);
    if (gzip_writer_end_pipeline(stream.get()) < 0) return nullptr;
  }
  return PyLong_FromSsize_t(count);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// scan_objects(text, pos, array) -> (objects, end): the JSON objects that
// follow a document that ends at character `pos` of the str `text` and lie
// whole in it, decoded natively, each as json.JSONDecoder().raw_decode
// decodes it: white space before each (JSON Lines), or white space, "," and
// white space (the items of an array, when `array` is true). `end` is the
// character just past the last one. It stops, returning what it has, at
// anything else: the end of the text, a value that is not an object, text
// that does not decode or that the native scanner declines to decide; the
// caller's own reading then takes over, with its errors.
PyObject* scan_objects_impl(PyObject* type, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "scan_objects(text: str, pos: int, array: bool)");
    return nullptr;
  }
  PyObject* module = PyType_GetModule(reinterpret_cast<PyTypeObject*>(type));
  if (!module) return nullptr;
  ModuleState& st = module_state(module);
  PyObject* text = args[0];
  const Py_ssize_t pos = PyLong_AsSsize_t(args[1]);
  if (pos == -1 && PyErr_Occurred()) return nullptr;
  const int array = PyObject_IsTrue(args[2]);
  if (array < 0) return nullptr;
  Py_ssize_t size;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return nullptr;
  const char* const end = data + size;
  const bool ascii = PyUnicode_IS_ASCII(text);
  const char* at = ascii ? data + (pos < size ? pos : size) : utf8::advance(data, end, static_cast<size_t>(pos));
  const char* done = at;  // just past the last object taken
  Ref objects(PyList_New(0));
  if (!objects) return nullptr;
  JsonScanner scanner(st);
  for (;;) {
    const char* p = done;
    while (p < end && json_space(*p)) ++p;
    if (array) {
      if (p == end || *p != ',') break;
      ++p;
      while (p < end && json_space(*p)) ++p;
    }
    if (p == end || *p != '{') break;
    Ref value;
    const char* stop = nullptr;
    size_t cont = 0;
    JsonScanner::Outcome outcome = scanner.scan(p, end, nullptr, &value, &stop, &cont);
    if (outcome == JsonScanner::kError) {
      PyErr_Clear();  // the caller's reading meets it again, or decides otherwise
      break;
    }
    if (outcome != JsonScanner::kValue || !value || !PyDict_CheckExact(value.get())) break;
    if (PyList_Append(objects.get(), value.get()) < 0) return nullptr;
    done = stop;
  }
  const Py_ssize_t end_pos =
      pos + static_cast<Py_ssize_t>(ascii ? done - at : utf8::count_chars(at, static_cast<size_t>(done - at)));
  return Py_BuildValue("(On)", objects.get(), end_pos);
}

PyObject* reader_scan_objects(PyObject* type, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&] { return scan_objects_impl(type, args, nargs); });
}

PyObject* reader_append_all(PyObject* type, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&] { return append_all_impl(type, args, nargs); });
}

PyObject* reader_write_lines(PyObject* type, PyObject* const* args, Py_ssize_t nargs) {
  return boundary([&] { return write_lines_impl(type, args, nargs); });
}

PyMethodDef reader_methods[] = {
    {"scan_objects", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_scan_objects)),
     METH_FASTCALL | METH_CLASS,
     "scan_objects(text, pos, array) -> (objects, end): the whole JSON objects that follow, natively"},
    {"append_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_append_all)),
     METH_FASTCALL | METH_CLASS,
     "append_all(coder, documents, file_obj, tick=None) -> count: append_content for each, compressing beside"},
    {"write_lines", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_write_lines)),
     METH_FASTCALL | METH_CLASS,
     "write_lines(documents, write, tick=None) -> (count, error): the documents as JSON Lines"},
    {"next_member", reader_next_member, METH_NOARGS,
     "next_member() -> (offset, skipped) of the next member, or None after the last"},
    {"documents", reader_documents, METH_O, "documents(coder) -> the documents of the current member"},
    {"finish", reader_finish, METH_NOARGS,
     "finish() -> reads the current member to its end; (end, damaged, text_size, intact, fault, first, last, headerless)"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"trailing", reader_get_trailing, nullptr, "bytes after the last member that begin none", nullptr},
    {"bytes_read", reader_get_bytes_read, nullptr, "bytes read from the file object", nullptr},
    {"position", reader_get_position, nullptr, "offset of the next byte to read", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
    {Py_tp_methods, reader_methods},
    {Py_tp_getset, reader_getset},
    {Py_tp_doc, const_cast<char*>("__segments__(file_obj, salvage=False)\n--\n\n"
                                  "The gzip members of a file, one after the other (see velm_coder.read_segments).")},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    "velm_coder.coder.MemberReader",
    sizeof(Reader),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    reader_slots,
};

}  // namespace

int member_reader_type_ready(PyObject* module) {
  return make_type(module, &reader_spec, module_state(module).member_reader_type);
}

}  // namespace velm
