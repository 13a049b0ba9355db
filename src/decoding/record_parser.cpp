// Coder.io_to_record: the tolerant record parser.
//
// The buffer holds the decompressed text as UTF-8 bytes; every position the
// parser shows (error positions, lengths, the refill threshold) counts
// characters, as the text's consumers see them. A decode is tried at the
// cursor; a failure is retried once after the buffer may have grown, then
// either repaired (a member value that is not JSON becomes null, with an
// entry in error_log) or raised.
#include "decoding/record_parser.h"
#include "decoding/gc_order.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/attr_cache.h"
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

// An error log entry for a repair in a record that has outgrown the buffer
// keeps this many characters of the text before the failure (the whole
// buffer before it, as in every other entry, would make each entry as long
// as the record, and the entries of a record with many repairs grow with
// the square of its length).
constexpr size_t kEntryContext = 65536;

// A repair scans the text after the failure up to the next unescaped double
// quote; the scan is given the text up to that quote and this many
// characters beyond it (the scan looks at most one character ahead of an
// escape), so that its cost does not grow with what follows.
constexpr size_t kScanMargin = 64;

// Integers of up to this many digits are within every digit limit that the
// host allows to be set.
constexpr size_t kSafeDigits = 640;
// Nesting that comes this close to the recursion limit is left to the
// host's decoder.
constexpr int kRecursionMargin = 40;

// True when `decoder` decodes exactly as a JSONDecoder() built with no
// arguments: then the native scanner may stand in for its raw_decode.
int is_default_decoder(const ModuleState& st, PyObject* decoder) {
  if (!st.decoder_type || Py_TYPE(decoder) != reinterpret_cast<PyTypeObject*>(st.decoder_type.get())) return 0;
  PyObject** dictptr = cpython::instance_dict_ptr(decoder);
  if (!dictptr || !*dictptr) return 0;
  PyObject* d = *dictptr;
  if (PyDict_GetItem(d, st.s_raw_decode.get()) || PyDict_GetItem(d, st.s_decode.get())) return 0;
  PyObject* scan_once = PyDict_GetItem(d, st.s_scan_once.get());
  if (!scan_once || Py_TYPE(scan_once) != reinterpret_cast<PyTypeObject*>(st.scanner_type.get())) return 0;
  struct {
    PyObject* name;
    PyObject* expected;
  } attrs[] = {
      {st.s_object_hook.get(), Py_None},
      {st.s_object_pairs_hook.get(), Py_None},
      {st.s_parse_float.get(), reinterpret_cast<PyObject*>(&PyFloat_Type)},
      {st.s_parse_int.get(), reinterpret_cast<PyObject*>(&PyLong_Type)},
      {st.s_strict.get(), Py_True},
  };
  for (auto& a : attrs) {
    Ref v(PyObject_GetAttr(scan_once, a.name));
    if (!v) {
      PyErr_Clear();
      return 0;
    }
    if (v.get() != a.expected) return 0;
  }
  Ref pc(PyObject_GetAttr(scan_once, st.s_parse_constant.get()));
  if (!pc) {
    PyErr_Clear();
    return 0;
  }
  int eq = PyObject_RichCompareBool(pc.get(), st.parse_constant.get(), Py_EQ);
  if (eq < 0) PyErr_Clear();
  return eq == 1;
}

// The dict in which the default parse_constant looks NaN, Infinity and
// -Infinity up at each call (json.decoder._CONSTANTS), or null.
PyObject* host_constants(const ModuleState& st) {
  PyObject* pc = st.parse_constant.get();
  PyObject* d = pc && PyCFunction_Check(pc) ? PyCFunction_GET_SELF(pc) : nullptr;
  return d && PyDict_Check(d) ? d : nullptr;
}

// True while that dict gives the floats that the native scanner returns for
// them: a patched constant is read as the host's decoder reads it.
bool constants_unchanged(const ModuleState& st, PyObject* constants) {
  return constants && PyDict_GetItemString(constants, "NaN") == st.nan.get() &&
         PyDict_GetItemString(constants, "Infinity") == st.inf.get() &&
         PyDict_GetItemString(constants, "-Infinity") == st.ninf.get();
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
      : st_(st), self_(Ref::borrow(self)), file_obj_(Ref::borrow(file_obj)), src_(std::move(src)), scanner_(st) {
    scanner_.note_made_in(order_.made());
  }

  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(self_.get());
    Py_VISIT(file_obj_.get());
    Py_VISIT(checked_decoder_.get());
    if (int rc = error_.traverse(visit, arg)) return rc;
    if (int rc = order_.traverse(visit, arg)) return rc;
    if (src_ && src_.use_count() == 1) return src_->traverse(visit, arg);
    return 0;
  }

  PyObject* next() override {
    Ref record;
    if (next_record(&record, nullptr, PyThreadState_Get()) <= 0) return nullptr;
    // Made after its items: its containers go behind it for the collector.
    retrack_record();
    return record.release();
  }

  // The decoder of the last record was a default one: the native scanner or
  // the host's, as decode() chose it.
  bool record_is_fresh() const override { return decoder_native_; }
  void retrack_record() override {
    if (decoder_native_)
      order_.retrack();
    else
      order_.clear();
  }
  void forget_record() override { order_.clear(); }

  int next_record(Ref* record, ObjectMembers* members, PyThreadState* ts) override {
    order_.clear();  // what the scanner makes from here on is this record's
    // The decoder runs as deep as under the plain reading's generator, and
    // fails at the same nesting with the same text.
    if (!enter_generator_frame(ts)) return -1;
    int r = step(record, members);
    leave_generator_frame(ts);
    return r;
  }

 private:
  int step(Ref* record, ObjectMembers* members) {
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

  // -- the buffer ------------------------------------------------------------
  const char* text() const { return buf_.data() + base_; }
  size_t limit() const { return buf_.size() - base_; }
  char at(size_t i) const { return buf_[base_ + i]; }

  // Moves the cursor forward by `bytes` bytes holding `chars` characters.
  void consume(size_t bytes, size_t chars) {
    ++record_epoch_;
    idx_ += bytes;
    unconsumed_chars_ -= chars;
    ++cursor_epoch_;
    repaired_ = false;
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
    ++record_epoch_;
    ++generation_;
    ++cursor_epoch_;
    repaired_ = false;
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
      file_obj_ = Ref(make_source_stream(st_, src_->file_object(), src_));
      if (!file_obj_) return -1;
      // The native block reader, should it come back, reads it too, as the
      // host's reads the GzipFile it opened.
      src_ = python_source(st_, file_obj_.get());
      if (!src_) return -1;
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
    Ref decoder(decoder_attr_.get(self_.get(), st_.s_decoder.get()));
    if (!decoder) return kFailed;
    PyObject* constants = host_constants(st_);
    const uint64_t version = constants ? cpython::dict_version(constants) : 0;
    if (decoder.get() != checked_decoder_.get() || version != constants_version_) {
      checked_decoder_ = decoder;
      constants_version_ = version;
      decoder_native_ = is_default_decoder(st_, decoder.get()) == 1 && constants_unchanged(st_, constants);
    }
    const char* start = text() + idx_;
    const char* end = text() + limit();
    final_attempt_ = false;
    if (decoder_native_ && !has_surrogates_ && !ask_host_) {
      if (eof_ && read_on_ && end_error(start, end, bytes)) return kDecodeError;
      if (repaired_ && next_bad_value(start, end, bytes)) return kDecodeError;
      const char* stop = nullptr;
      size_t cont = 0;
      switch (scanner_.scan(start, end, members, record, &stop, &cont)) {
        case JsonScanner::kValue:
        case JsonScanner::kMembers:
          *bytes = static_cast<size_t>(stop - start);
          *chars = *bytes - cont;
          last_bytes_ = *bytes;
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
          if (const char* bad = scanner_.bad_value()) {
            // The host's decoder fails there with "Expecting value": the
            // failure is known without running it.
            *bytes = static_cast<size_t>(bad - start);
            error_is_native_ = true;
            native_message_ = "Expecting value";
            return kDecodeError;
          }
          if (!eof_ && needs_more_text()) return kNeedMore;
          break;
      }
    }
    final_attempt_ = ask_host_;
    ask_host_ = false;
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
    last_bytes_ = *bytes;
    return kRecord;
  }

  // True when the text at the cursor is a proper prefix of a JSON value:
  // the decode failed only because the text ends. The check goes on from
  // where it stopped while the text at the cursor only grows.
  bool needs_more_text() { return prefix_at_cursor().needs_more(text() + idx_, text() + limit()); }

  // The prefix check of the text at the cursor, started again when the
  // cursor has moved or the text it checked has changed.
  JsonPrefix& prefix_at_cursor() {
    if (prefix_epoch_ != cursor_epoch_) {
      prefix_.reset();
      prefix_epoch_ = cursor_epoch_;
    }
    return prefix_;
  }

  void drop_error() {
    error_.clear();
    error_is_native_ = false;
  }

  // A record that the input ends inside, read on past the buffer: the
  // error that the host's decoder raises at the end is told by where the
  // text ends, without decoding the whole record first. Only where nothing
  // before the end can fail otherwise (nesting that nears the recursion
  // limit, an integer that may pass the host's digit limit).
  bool end_error(const char* start, const char* end, size_t* bytes) {
    if (!needs_more_text()) return false;
    size_t at = 0;
    const char* message = prefix_.end_error(start, end, &at);
    if (!message || !safe_to_tell()) return false;
    *bytes = at;
    error_is_native_ = true;
    native_message_ = message;
    return true;
  }

  // After a repair, the record is checked without decoding it from the
  // repaired value on (the text before it is unchanged), so that a record
  // with many bad values is not decoded again whole for each of them. True
  // when the check meets the next bad value, where the decode would fail.
  bool next_bad_value(const char* start, const char* end, size_t* bytes) {
    size_t at = 0;
    if (prefix_at_cursor().check(start, end) != JsonPrefix::kBad || !prefix_.bad_value(&at) || !safe_to_tell()) return false;
    *bytes = at;
    error_is_native_ = true;
    native_message_ = "Expecting value";
    return true;
  }

  // True when nothing in the text checked so far can make the host's
  // decoder fail for another reason: nesting that nears the recursion limit
  // or an integer that may pass the host's digit limit.
  bool safe_to_tell() const {
    if (prefix_.longest_digits() > kSafeDigits) return false;
    const int budget = cpython::recursion_remaining(PyThreadState_Get()) - kRecursionMargin;
    return budget >= 0 && prefix_.deepest() < static_cast<size_t>(budget);
  }

  // Raises json.JSONDecodeError (the module's json, looked up now) for the
  // native failure at byte p, as the host's decoder would for the text at
  // the cursor.
  void raise_native_error(size_t p) {
    PyObject* json = module_global(st_, st_.s_json.get());
    Ref cls(json ? PyObject_GetAttr(json, st_.s_JSONDecodeError.get()) : nullptr);
    if (!cls) return;
    Ref doc(str_from(idx_, limit()));
    if (!doc) return;
    const size_t pos = utf8::count_chars(text() + idx_, p - idx_);
    Ref exc(PyObject_CallFunction(cls.get(), "sOn", native_message_, doc.get(), static_cast<Py_ssize_t>(pos)));
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  }

  // The text of the native failure at byte p, with positions counted from
  // the cursor, as json.JSONDecodeError writes it.
  PyObject* native_error_text(size_t p) {
    // Counted on from the last failure in the same record: repairs change
    // the text only from their failure on.
    TextCount& c = count_;
    if (c.record != record_epoch_ || c.bytes > p - idx_) c = TextCount{record_epoch_};
    const char* b = text() + idx_;
    const char* at = text() + p;
    const char* q = b + c.bytes;
    while (const char* nl = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(at - q)))) {
      c.chars += utf8::count_chars(q, static_cast<size_t>(nl - q));
      c.chars_at_newline = c.chars;
      c.seen_newline = true;
      ++c.lines;
      ++c.chars;
      q = nl + 1;
    }
    c.chars += utf8::count_chars(q, static_cast<size_t>(at - q));
    c.bytes = p - idx_;
    const size_t pos = c.chars, line = c.lines;
    const size_t column = c.seen_newline ? pos - c.chars_at_newline : pos + 1;
    return PyUnicode_FromFormat("%s: line %zu column %zu (char %zu)", native_message_, line, column, pos);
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
    Ref tail(str_from(p, scan_window_end(p)));
    if (!tail) return -1;
    PyObject* scanstring = module_global(st_, st_.s_scanstring.get());
    if (!scanstring) return -1;
    Ref zero(PyLong_FromLong(0));
    PyObject* args[] = {tail.get(), zero.get(), Py_True};
    Ref scanned(PyObject_Vectorcall(scanstring, args, 3, nullptr));
    if (!scanned) return -1;
    Ref err_seg, err_offset_obj;
    if (unpack2(scanned.get(), &err_seg, &err_offset_obj) < 0) return -1;
    Ref strip_chars(PyUnicode_FromString(",]}{ "));
    if (!strip_chars) return -1;
    Ref err_seg_o(PyObject_CallMethodOneArg(err_seg.get(), st_.s_rstrip.get(), strip_chars.get()));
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

    // Within the buffer an entry holds all the text before the failure; in a
    // record read on past the buffer, the last kEntryContext characters.
    Ref prefix_str(str_from(read_on_ ? back_chars(p, kEntryContext) : 0, p));
    size_t suffix_from = p + skip_bytes;
    const char* s64 = utf8::advance(b + suffix_from, b + limit(), 64);
    Ref suffix_str(str_from(suffix_from, static_cast<size_t>(s64 - b)));
    if (!prefix_str || !suffix_str) return -1;
    Ref info_4(PyUnicode_Concat(prefix_str.get(), err_seg.get()));
    if (!info_4) return -1;
    info_4 = Ref(PyUnicode_Concat(info_4.get(), suffix_str.get()));
    Ref info_1(error_is_native_ ? native_error_text(p) : PyObject_Str(error_.value()));
    Ref no(PyLong_FromSsize_t(cnt_ + 1));
    if (!info_4 || !info_1 || !no) return -1;
    Ref entry(Py_BuildValue("{s:O,s:O,s:O,s:s,s:O}", "no", no.get(), "info_1", info_1.get(), "info_2",
                            err_seg.get(), "info_3", "null", "info_4", info_4.get()));
    if (!entry) return -1;

    buf_.replace(base_ + p, skip_bytes, "null");
    if (p - idx_ < count_.bytes) count_ = TextCount{};
    ++generation_;
    unconsumed_chars_ = unconsumed_chars_ + 4 - skip_chars;
    // The check of the text at the cursor goes on from the repaired value
    // when it stopped there; anything else starts it again.
    size_t checked_bad = 0;
    const bool resume = prefix_epoch_ == cursor_epoch_ && prefix_.bad_value(&checked_bad) && idx_ + checked_bad == p;
    ++cursor_epoch_;
    if (resume) {
      prefix_.resume_at_bad_value();
      prefix_epoch_ = cursor_epoch_;
    }
    repaired_ = true;
    drop_error();

    Ref log(PyObject_GetAttr(self_.get(), st_.s_error_log.get()));
    if (!log) return -1;
    Ref r(PyObject_CallMethodOneArg(log.get(), st_.s_append.get(), entry.get()));
    return r ? 0 : -1;
  }

  // The end of the text that a repair's scan at byte p is given: the next
  // double quote that no backslash escapes, and kScanMargin characters more
  // (the end of the buffer when there is no such quote).
  size_t scan_window_end(size_t p) const {
    const char* b = text();
    const char* e = b + limit();
    const char* q = b + p;
    while (q < e) {
      const char* hit = static_cast<const char*>(std::memchr(q, '"', static_cast<size_t>(e - q)));
      if (!hit) return limit();
      // Escaped when an odd run of backslashes stands before it (counted
      // from p, where the scanned text begins).
      size_t run = 0;
      while (hit - run > b + p && hit[-1 - static_cast<std::ptrdiff_t>(run)] == '\\') ++run;
      if (run % 2 == 0) return static_cast<size_t>(utf8::advance(hit + 1, e, kScanMargin) - b);
      q = hit + 1;
    }
    return limit();
  }

  // The byte position `chars` characters before byte p (0 at most).
  size_t back_chars(size_t p, size_t chars) const {
    const char* b = text();
    size_t i = p, have = 0;
    // A character takes at least one byte: step back by what is missing.
    while (have < chars && i > 0) {
      const size_t step = std::min(i, chars - have);
      i -= step;
      have += utf8::count_chars(b + i, step);
    }
    while (i > 0 && (static_cast<unsigned char>(b[i]) & 0xC0) == 0x80) --i;  // to the lead byte
    if (i < p && (static_cast<unsigned char>(b[i]) & 0xC0) != 0x80 && utf8::count_chars(b + i, p - i) > chars)
      i = static_cast<size_t>(utf8::advance(b + i, b + p, 1) - b);
    return i;
  }

  // Reads on past the refill threshold, for a record longer than the text
  // the buffer holds: until the unconsumed text has doubled or the input ends.
  int read_more() {
    read_on_ = true;
    size_t target = unconsumed_chars_ * 2;
    if (target <= kRefillThreshold) target = kRefillThreshold + 1;
    while (!eof_ && unconsumed_chars_ < target)
      if (refill_once() < 0) return -1;
    return 0;
  }

  // -- the cycles ----------------------------------------------------------------
  // True when a refill is due before the next decode.
  bool refill_due() const { return !eof_ && unconsumed_chars_ <= kRefillThreshold; }

  int run(Ref* out, ObjectMembers* members) {
    for (;;) {
      while (refill_due()) {
        if (refill_once() < 0) return -1;
        read_on_ = false;
      }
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
        } while (!eof_ && needs_more_text());
        continue;
      }
      if (d == kDecodeError) {
        size_t p = idx_ + bytes;
        if (err_pos_ != p) {
          err_pos_ = p;
          // With no refill due, the next attempt decodes the same text
          // again; the native scanner's answer would not change.
          if (!final_attempt_ && (!error_is_native_ || refill_due() || !same_decoder())) {
            drop_error();
            continue;
          }
          err_pos_ = p;
        }
        if (!error_is_native_ && !eof_ && needs_more_text()) {
          drop_error();
          if (read_more() < 0) return -1;
          continue;
        }
        if (!after_colon(p)) {
          if (error_is_native_) {
            // The failure is final. In a record read on past the buffer the
            // error is made here; else the host's decoder raises its own.
            if (read_on_) {
              raise_native_error(p);
              return -1;
            }
            drop_error();
            ask_host_ = true;
            continue;
          }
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

  // Whether self.decoder is still the decoder checked last (looked up as
  // the attempt that this stands for would).
  bool same_decoder() {
    Ref decoder(PyObject_GetAttr(self_.get(), st_.s_decoder.get()));
    if (!decoder) {
      PyErr_Clear();
      return false;
    }
    return decoder.get() == checked_decoder_.get();
  }

  ModuleState& st_;
  Ref self_;
  Ref file_obj_;
  std::shared_ptr<ByteSource> src_;
  JsonScanner scanner_;
  JsonPrefix prefix_;          // whether the text at the cursor needs more
  uint64_t cursor_epoch_ = 0;  // counts the moves of the cursor and changes of the text after it
  uint64_t prefix_epoch_ = ~uint64_t(0);
  bool error_is_native_ = false;  // the failure at hand was found natively
  const char* native_message_ = "";  // and its message
  bool ask_host_ = false;         // the next decode runs the host's decoder
  bool final_attempt_ = false;    // and its failure is final
  bool read_on_ = false;          // the buffer holds more than the refill threshold brings
  bool repaired_ = false;         // the record at the cursor has been repaired

  // Characters and lines from the cursor to the last native failure.
  struct TextCount {
    uint64_t record = ~uint64_t(0);
    size_t bytes = 0, chars = 0, lines = 1, chars_at_newline = 0;
    bool seen_newline = false;
  };
  TextCount count_;
  uint64_t record_epoch_ = 0;  // counts the moves of the cursor
  Ref checked_decoder_;
  AttrCache decoder_attr_;  // self.decoder
  bool decoder_native_ = false;
  uint64_t constants_version_ = 0;  // of the constants dict when checked_decoder_ was checked
  size_t last_bytes_ = 0;         // the length of the last record's text, in bytes
  ParentFirst order_;             // re-tracks a record's containers behind it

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
