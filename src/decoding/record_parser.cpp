// Coder.io_to_record: the tolerant record parser.
//
// The buffer holds the decompressed text as UTF-8 bytes; every position the
// parser shows (error positions, lengths, the refill threshold) counts
// characters, as the text's consumers see them. A decode is tried at the
// cursor; a failure is retried once after the buffer may have grown, then
// either repaired (a member value that is not JSON becomes null, with an
// entry in error_log) or raised.
#include "decoding/record_parser.h"

#include <string>

#include "common/cpython_internals.h"
#include "common/errors.h"
#include "common/native_function.h"
#include "decoding/block_reader.h"
#include "decoding/decoding.h"
#include "decoding/json_prefix.h"
#include "decoding/json_scanner.h"
#include "decoding/source_stream.h"
#include "decoding/utf8.h"

namespace velm {
namespace {

constexpr size_t kRefillThreshold = 65536;
constexpr size_t kCompactAt = 1 << 20;

// True when `decoder` decodes exactly as a JSONDecoder() built with no
// arguments: then the native scanner may stand in for its raw_decode.
int is_default_decoder(const ModuleState& st, PyObject* decoder) {
  if (!st.decoder_type || Py_TYPE(decoder) != reinterpret_cast<PyTypeObject*>(st.decoder_type.get())) return 0;
  PyObject** dictptr = cpython::instance_dict_ptr(decoder);
  if (!dictptr || !*dictptr) return 0;
  PyObject* d = *dictptr;
  if (PyDict_GetItemString(d, "raw_decode") || PyDict_GetItemString(d, "decode")) return 0;
  PyObject* scan_once = PyDict_GetItemString(d, "scan_once");
  if (!scan_once || Py_TYPE(scan_once) != reinterpret_cast<PyTypeObject*>(st.scanner_type.get())) return 0;
  struct {
    const char* name;
    PyObject* expected;
  } attrs[] = {
      {"object_hook", Py_None},
      {"object_pairs_hook", Py_None},
      {"parse_float", reinterpret_cast<PyObject*>(&PyFloat_Type)},
      {"parse_int", reinterpret_cast<PyObject*>(&PyLong_Type)},
      {"strict", Py_True},
  };
  for (auto& a : attrs) {
    Ref v(PyObject_GetAttrString(scan_once, a.name));
    if (!v) {
      PyErr_Clear();
      return 0;
    }
    if (v.get() != a.expected) return 0;
  }
  Ref pc(PyObject_GetAttrString(scan_once, "parse_constant"));
  if (!pc) {
    PyErr_Clear();
    return 0;
  }
  int eq = PyObject_RichCompareBool(pc.get(), st.parse_constant.get(), Py_EQ);
  if (eq < 0) PyErr_Clear();
  return eq == 1;
}

// Unpacks a 2-item result as `a, b = value` does.
int unpack2(PyObject* value, Ref* a, Ref* b) {
  if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
    *a = Ref::borrow(PyTuple_GET_ITEM(value, 0));
    *b = Ref::borrow(PyTuple_GET_ITEM(value, 1));
    return 0;
  }
  Ref it(PyObject_GetIter(value));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    }
    return -1;
  }
  Ref items[3];
  int n = 0;
  for (; n < 3; ++n) {
    items[n] = Ref(PyIter_Next(it.get()));
    if (!items[n]) {
      if (PyErr_Occurred()) return -1;
      break;
    }
  }
  if (n < 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
    return -1;
  }
  if (n > 2) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
  }
  *a = items[0];
  *b = items[1];
  return 0;
}

// The characters that str.strip() removes, for one code point.
bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

// The code point that ends just before `p` (valid UTF-8 or surrogate-passed).
Py_UCS4 decode_before(const char* begin, const char*& p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const auto* b = reinterpret_cast<const unsigned char*>(begin);
  const unsigned char* s = u - 1;
  while (s > b && (*s & 0xC0) == 0x80) --s;
  Py_UCS4 c = *s;
  size_t len = u - s;
  if (len == 2) c = ((c & 0x1F) << 6) | (s[1] & 0x3F);
  else if (len == 3) c = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  else if (len == 4) c = ((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  p = reinterpret_cast<const char*>(s);
  return c;
}

class RecordParser : public RecordReader {
 public:
  RecordParser(ModuleState& st, PyObject* self, PyObject* file_obj, std::unique_ptr<ByteSource> src)
      : st_(st), self_(Ref::borrow(self)), file_obj_(Ref::borrow(file_obj)), src_(std::move(src)), scanner_(st) {}

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(self_.get());
    Py_VISIT(file_obj_.get());
    Py_VISIT(checked_decoder_.get());
    Py_VISIT(ahead_record_.get());
    Py_VISIT(ahead_members_.names.get());
    for (auto& v : ahead_members_.values) Py_VISIT(v.get());
    if (int rc = error_.traverse(visit, arg)) return rc;
    if (src_ && src_.use_count() == 1) return src_->traverse(visit, arg);
    return 0;
  }

  PyObject* next() override {
    Ref record;
    return next_record(&record, nullptr) > 0 ? record.release() : nullptr;
  }

  int next_record(Ref* record, ObjectMembers* members) override {
    if (!started_) {
      started_ = true;
      if (src_ ? src_->seek_first() < 0 : python_seek() < 0) return -1;
    } else if (end_after_record_) {
      return 0;
    } else {
      ++cnt_;
      err_pos_ = idx_;
    }
    return run(record, members);
  }

 private:
  // -- the buffer ------------------------------------------------------------
  const char* text() const { return buf_.data() + base_; }
  size_t limit() const { return buf_.size() - base_; }
  char at(size_t i) const { return buf_[base_ + i]; }

  // Moves the cursor forward by `bytes` bytes holding `chars` characters.
  void consume(size_t bytes, size_t chars) {
    idx_ += bytes;
    unconsumed_chars_ -= chars;
  }

  // Drops the consumed text, once a block reader's text holding `chars`
  // characters has been appended to buf_.
  void text_appended(size_t chars) {
    ++generation_;
    base_ += idx_;
    idx_ = 0;
    err_pos_ = 0;
    if (base_ >= kCompactAt || (base_ > 0 && base_ >= buf_.size() - base_)) {
      buf_.erase(0, base_);
      base_ = 0;
    }
    unconsumed_chars_ += chars;
  }

  void append_text(const char* p, size_t n, size_t chars) {
    buf_.append(p, n);
    text_appended(chars);
  }

  void empty_buffer() {
    ++generation_;
    buf_.clear();
    base_ = 0;
    idx_ = 0;
    unconsumed_chars_ = 0;
  }

  // The buffer's text from byte `from` on, as a str.
  PyObject* str_from(size_t from, size_t to) const {
    return PyUnicode_DecodeUTF8(text() + from, static_cast<Py_ssize_t>(to - from),
                                has_surrogates_ ? "surrogatepass" : nullptr);
  }

  // -- reading ---------------------------------------------------------------
  int python_seek() {
    Ref one(PyLong_FromLong(1));
    if (!one) return -1;
    Ref r(PyObject_CallMethodOneArg(file_obj_.get(), st_.s_seek.get(), one.get()));
    return r ? 0 : -1;
  }

  // One read of the refill: the first value of a fresh block reader.
  int refill_once() {
    Ref reader_fn(PyObject_GetAttr(self_.get(), st_.s_io_to_utf8.get()));
    if (!reader_fn) return -1;
    if (is_native_impl(st_, reader_fn.get(), coder_io_to_utf8)) {
      if (!src_) src_ = python_source(st_, file_obj_.get());
      size_t chars = 0;
      int r = read_block_text(*src_, buf_, &chars);
      if (r < 0) return -1;
      if (r == 0) {
        eof_ = true;
        return 0;
      }
      text_appended(chars);
      return 0;
    }
    return refill_through_python(reader_fn.get());
  }

  // A block reader replaced by a subclass or a caller: next(self.io_to_utf8(file_obj)).
  int refill_through_python(PyObject* reader_fn) {
    if (!file_obj_) {
      // Reading natively so far: the replaced reader gets a stream over the
      // same decompressed content, at the same position.
      file_obj_ = Ref(make_source_stream(st_, src_));
      if (!file_obj_) return -1;
    }
    Ref gen(PyObject_CallOneArg(reader_fn, file_obj_.get()));
    if (!gen) return -1;
    if (!PyIter_Check(gen.get())) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(gen.get())->tp_name);
      return -1;
    }
    Ref line(Py_TYPE(gen.get())->tp_iternext(gen.get()));
    if (!line) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
      return -1;
    }
    gen = Ref();
    int truth = PyObject_IsTrue(line.get());
    if (truth < 0) return -1;
    if (!truth) {
      eof_ = true;
      return 0;
    }
    if (!PyUnicode_Check(line.get())) {
      PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str", Py_TYPE(line.get())->tp_name);
      return -1;
    }
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(line.get(), &n);
    if (p) {
      append_text(p, n, PyUnicode_GET_LENGTH(line.get()));
      return 0;
    }
    PyErr_Clear();
    Ref raw(PyUnicode_AsEncodedString(line.get(), "utf-8", "surrogatepass"));
    if (!raw) return -1;
    has_surrogates_ = true;
    append_text(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), PyUnicode_GET_LENGTH(line.get()));
    return 0;
  }

  // -- decoding --------------------------------------------------------------
  enum Decoded { kRecord, kDecodeError, kNeedMore, kFailed };

  // Decodes one value at the cursor. kRecord: *record (or, when `members`
  // is not null, perhaps *members instead) and *bytes/*chars are set.
  // kDecodeError: the JSONDecodeError is fetched into error_ and its
  // position (bytes from the cursor) is in *bytes. kNeedMore: the text ends
  // inside the value and more input remains. kFailed: exception set.
  Decoded decode(Ref* record, ObjectMembers* members, size_t* bytes, size_t* chars) {
    Ref decoder(PyObject_GetAttr(self_.get(), st_.s_decoder.get()));
    if (!decoder) return kFailed;
    if (decoder.get() != checked_decoder_.get()) {
      checked_decoder_ = decoder;
      decoder_native_ = is_default_decoder(st_, decoder.get()) == 1;
    }
    const char* start = text() + idx_;
    const char* end = text() + limit();
    if (decoder_native_ && !has_surrogates_) {
      if (take_ahead(record, members, bytes, chars)) return kRecord;
      const char* stop = nullptr;
      size_t cont = 0;
      switch (scanner_.scan(start, end, members, record, &stop, &cont)) {
        case JsonScanner::kValue:
        case JsonScanner::kMembers:
          *bytes = static_cast<size_t>(stop - start);
          *chars = *bytes - cont;
          return kRecord;
        case JsonScanner::kError:
          return kFailed;
        case JsonScanner::kRanOut:
          // A record cut off by the end of the buffer: its decode would fail
          // now and again after the retry, as no refill is due; skip
          // straight to reading on.
          if (!eof_) return kNeedMore;
          break;
        case JsonScanner::kDeclined:
          if (!eof_ && json_needs_more(start, end)) return kNeedMore;
          break;
      }
    }
    drop_ahead();
    Ref text_obj(str_from(idx_, limit()));
    if (!text_obj) return kFailed;
    Ref raw_decode(PyObject_GetAttr(decoder.get(), st_.s_raw_decode.get()));
    if (!raw_decode) return kFailed;
    Ref zero(PyLong_FromLong(0));
    PyObject* args[] = {text_obj.get(), zero.get()};
    Ref result(PyObject_Vectorcall(raw_decode.get(), args, 2, nullptr));
    if (!result) return fetch_decode_error(start, end, bytes);
    Ref offset_obj;
    if (unpack2(result.get(), record, &offset_obj) < 0) return kFailed;
    Py_ssize_t offset = PyNumber_AsSsize_t(offset_obj.get(), PyExc_OverflowError);
    if (offset == -1 && PyErr_Occurred()) return kFailed;
    Py_ssize_t available = static_cast<Py_ssize_t>(unconsumed_chars_);
    if (offset <= 0 || offset > available) {
      PyErr_Format(PyExc_ValueError, "decoder returned end index %zd for a text of %zd characters", offset,
                   available);
      return kFailed;
    }
    *chars = static_cast<size_t>(offset);
    *bytes = static_cast<size_t>(utf8::advance(start, end, *chars) - start);
    return kRecord;
  }

  // Whether json_needs_more holds for the text at the cursor, while a record
  // cut off by the end of the buffer is read on. With the native decoder the
  // scanner answers where it can tell, and a record it decodes whole is kept
  // for the decode that follows.
  bool needs_more(ObjectMembers* members) {
    const char* start = text() + idx_;
    const char* end = text() + limit();
    drop_ahead();
    if (!decoder_native_ || has_surrogates_) return json_needs_more(start, end);
    const char* stop = nullptr;
    size_t cont = 0;
    JsonScanner::Outcome o = scanner_.scan(start, end, members ? &ahead_members_ : nullptr, &ahead_record_, &stop, &cont);
    switch (o) {
      case JsonScanner::kValue:
      case JsonScanner::kMembers:
        ahead_ = o == JsonScanner::kMembers ? kAheadMembers : kAheadRecord;
        ahead_generation_ = generation_;
        ahead_idx_ = idx_;
        ahead_bytes_ = static_cast<size_t>(stop - start);
        ahead_chars_ = ahead_bytes_ - cont;
        // A number that ends with the text may go on in the next block.
        return stop == end && json_needs_more(start, end);
      case JsonScanner::kRanOut:
        return true;
      case JsonScanner::kError:
        PyErr_Clear();  // the decode that follows meets it again
        return json_needs_more(start, end);
      case JsonScanner::kDeclined:
        break;
    }
    return json_needs_more(start, end);
  }

  // The record that needs_more decoded, if it was decoded from the text as
  // it is now.
  bool take_ahead(Ref* record, ObjectMembers* members, size_t* bytes, size_t* chars) {
    if (ahead_ == kNoAhead) return false;
    bool usable = ahead_generation_ == generation_ && ahead_idx_ == idx_ && (ahead_ == kAheadRecord || members);
    if (usable) {
      if (ahead_ == kAheadRecord) {
        *record = std::move(ahead_record_);
      } else {
        members->names = std::move(ahead_members_.names);
        members->values.swap(ahead_members_.values);
      }
      *bytes = ahead_bytes_;
      *chars = ahead_chars_;
    }
    drop_ahead();
    return usable;
  }

  void drop_ahead() {
    ahead_ = kNoAhead;
    ahead_record_ = Ref();
    ahead_members_.names = Ref();
    ahead_members_.values.clear();
  }

  // Keeps a JSONDecodeError (the module's json.JSONDecodeError, looked up
  // now) for the failure handling; anything else stays raised.
  Decoded fetch_decode_error(const char* start, const char* end, size_t* bytes) {
    FetchedError error = FetchedError::fetch();
    PyObject* json = module_global(st_, st_.s_json.get());
    Ref cls(json ? PyObject_GetAttr(json, st_.s_JSONDecodeError.get()) : nullptr);
    if (!cls) return kFailed;  // the lookup's error, as the handler would raise it
    int match = PyErr_GivenExceptionMatches(error.type(), cls.get());
    if (!match) {
      error.restore();
      return kFailed;
    }
    Ref pos_obj(PyObject_GetAttr(error.value(), st_.s_pos.get()));
    if (!pos_obj) return kFailed;
    Py_ssize_t pos = PyNumber_AsSsize_t(pos_obj.get(), PyExc_OverflowError);
    if (pos == -1 && PyErr_Occurred()) return kFailed;
    if (pos < 0) pos = 0;
    *bytes = static_cast<size_t>(utf8::advance(start, end, static_cast<size_t>(pos)) - start);
    error_ = std::move(error);
    return kDecodeError;
  }

  // -- repair ------------------------------------------------------------------
  // True when the last non-space character before byte p is ':'.
  bool after_colon(size_t p) const {
    const char* b = text();
    const char* q = b + p;
    while (q > b) {
      Py_UCS4 c = decode_before(b, q);
      if (!is_space(c)) return c == ':';
    }
    return false;
  }

  // Replaces the member value at byte p by null and logs the repair.
  int repair(size_t p) {
    Ref tail(str_from(p, limit()));
    if (!tail) return -1;
    PyObject* scanstring = module_global(st_, st_.s_scanstring.get());
    if (!scanstring) return -1;
    Ref zero(PyLong_FromLong(0));
    PyObject* args[] = {tail.get(), zero.get(), Py_True};
    Ref scanned(PyObject_Vectorcall(scanstring, args, 3, nullptr));
    if (!scanned) return -1;
    Ref err_seg, err_offset_obj;
    if (unpack2(scanned.get(), &err_seg, &err_offset_obj) < 0) return -1;
    Ref err_seg_o(PyObject_CallMethod(err_seg.get(), "rstrip", "s", ",]}{ "));
    if (!err_seg_o) return -1;
    Py_ssize_t err_offset = PyNumber_AsSsize_t(err_offset_obj.get(), PyExc_OverflowError);
    if (err_offset == -1 && PyErr_Occurred()) return -1;
    Py_ssize_t seg_len = PyObject_Length(err_seg.get());
    Py_ssize_t seg_o_len = seg_len < 0 ? -1 : PyObject_Length(err_seg_o.get());
    if (seg_o_len < 0) return -1;
    Py_ssize_t skip = err_offset - seg_len + seg_o_len - 1;  // characters replaced from p on
    if (skip < 0) skip = 0;
    const char* b = text();
    const char* suffix = utf8::advance(b + p, b + limit(), static_cast<size_t>(skip));
    size_t skip_bytes = static_cast<size_t>(suffix - (b + p));
    size_t skip_chars = utf8::count_chars(b + p, skip_bytes);

    Ref prefix_str(str_from(0, p));
    size_t suffix_from = p + skip_bytes;
    const char* s64 = utf8::advance(b + suffix_from, b + limit(), 64);
    Ref suffix_str(str_from(suffix_from, static_cast<size_t>(s64 - b)));
    if (!prefix_str || !suffix_str) return -1;
    Ref info_4(PyUnicode_Concat(prefix_str.get(), err_seg.get()));
    if (!info_4) return -1;
    info_4 = Ref(PyUnicode_Concat(info_4.get(), suffix_str.get()));
    Ref info_1(PyObject_Str(error_.value()));
    Ref no(PyLong_FromSsize_t(cnt_ + 1));
    if (!info_4 || !info_1 || !no) return -1;
    Ref entry(Py_BuildValue("{s:O,s:O,s:O,s:s,s:O}", "no", no.get(), "info_1", info_1.get(), "info_2",
                            err_seg.get(), "info_3", "null", "info_4", info_4.get()));
    if (!entry) return -1;

    buf_.replace(base_ + p, skip_bytes, "null");
    ++generation_;
    unconsumed_chars_ = unconsumed_chars_ + 4 - skip_chars;
    error_.clear();

    Ref log(PyObject_GetAttr(self_.get(), st_.s_error_log.get()));
    if (!log) return -1;
    Ref r(PyObject_CallMethod(log.get(), "append", "O", entry.get()));
    return r ? 0 : -1;
  }

  // Reads on past the refill threshold, for a record longer than the text
  // the buffer holds: until the unconsumed text has doubled or the input ends.
  int read_more() {
    size_t target = unconsumed_chars_ * 2;
    if (target <= kRefillThreshold) target = kRefillThreshold + 1;
    while (!eof_ && unconsumed_chars_ < target)
      if (refill_once() < 0) return -1;
    return 0;
  }

  // -- the cycles ----------------------------------------------------------------
  int run(Ref* out, ObjectMembers* members) {
    for (;;) {
      while (!eof_ && unconsumed_chars_ <= kRefillThreshold)
        if (refill_once() < 0) return -1;
      if (separator_pending_) {
        // The last record ended exactly where the buffer did: the "," that
        // follows it is its separator.
        separator_pending_ = false;
        if (idx_ < limit() && at(idx_) == ',') {
          consume(1, 1);
          err_pos_ = idx_;
        }
      }
      if (idx_ >= limit() || at(idx_) == ']') return 0;
      char c = at(idx_);
      if (c == ' ' || c == '\n' || c == '\r') {
        consume(1, 1);
        continue;
      }
      Ref record;
      size_t bytes = 0, chars = 0;
      Decoded d = decode(&record, members, &bytes, &chars);
      if (d == kFailed) return -1;
      if (d == kNeedMore) {
        // Read on until the whole value is in the buffer (or the input
        // ends) before decoding it again.
        do {
          if (read_more() < 0) return -1;
        } while (!eof_ && needs_more(members));
        continue;
      }
      if (d == kDecodeError) {
        size_t p = idx_ + bytes;
        if (err_pos_ != p) {
          err_pos_ = p;
          error_.clear();
          continue;
        }
        if (!eof_ && json_needs_more(text() + idx_, text() + limit())) {
          error_.clear();
          if (read_more() < 0) return -1;
          continue;
        }
        if (!after_colon(p)) {
          error_.restore();
          return -1;
        }
        if (repair(p) < 0) return -1;
        continue;
      }
      consume(bytes, chars);
      if (idx_ >= limit()) {
        empty_buffer();
        separator_pending_ = !eof_;
      } else if (at(idx_) == ',') {
        consume(1, 1);
      } else if (at(idx_) == ']') {
        end_after_record_ = true;
      }
      *out = std::move(record);
      return 1;
    }
  }

  ModuleState& st_;
  Ref self_;
  Ref file_obj_;
  std::shared_ptr<ByteSource> src_;
  JsonScanner scanner_;
  Ref checked_decoder_;
  bool decoder_native_ = false;

  std::string buf_;      // the text; the buffer proper is buf_[base_:]
  size_t base_ = 0;
  size_t idx_ = 0;       // cursor, bytes from base_
  size_t err_pos_ = 0;   // bytes from base_
  size_t unconsumed_chars_ = 0;
  Py_ssize_t cnt_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool end_after_record_ = false;
  bool separator_pending_ = false;
  bool has_surrogates_ = false;  // text from a replaced block reader held lone surrogates
  uint64_t generation_ = 0;      // counts the changes of the buffer's text

  // A record that needs_more decoded ahead of its decode.
  enum Ahead { kNoAhead, kAheadRecord, kAheadMembers };
  Ahead ahead_ = kNoAhead;
  Ref ahead_record_;
  ObjectMembers ahead_members_;
  uint64_t ahead_generation_ = 0;
  size_t ahead_idx_ = 0, ahead_bytes_ = 0, ahead_chars_ = 0;

  FetchedError error_;  // the decoding error being handled
};

}  // namespace

std::unique_ptr<RecordReader> make_record_parser(ModuleState& st, PyObject* self, PyObject* file_obj,
                                                 std::unique_ptr<ByteSource> src) {
  return std::make_unique<RecordParser>(st, self, file_obj, std::move(src));
}

PyObject* coder_io_to_record(ModuleState& st, PyObject* const* args) {
  return make_generator(st, make_record_parser(st, args[0], args[1], nullptr), "io_to_record", "Coder.io_to_record");
}

int record_parser_ready(PyObject* module, PyObject* json_decoder) {
  ModuleState& st = module_state(module);
  Ref scanner_mod(PyImport_ImportModule("_json"));
  if (!scanner_mod) return -1;
  st.decoder_type = Ref(PyObject_GetAttrString(json_decoder, "JSONDecoder"));
  st.scanner_type = Ref(PyObject_GetAttrString(scanner_mod.get(), "make_scanner"));
  if (!st.decoder_type || !st.scanner_type) return -1;
  Ref fresh(PyObject_CallNoArgs(st.decoder_type.get()));
  if (!fresh) return -1;
  st.parse_constant = Ref(PyObject_GetAttrString(fresh.get(), "parse_constant"));
  return st.parse_constant ? 0 : -1;
}

}  // namespace velm
