// The record text writer: renders a value as the host's
// json.dumps(value, ensure_ascii=False) does (its C encoder, with ", " and
// ": " as separators, markers for circular data and the default() that
// refuses every other type), straight into UTF-8.
//
// Containers are walked with an explicit stack, so deep data never deepens
// the C stack; each container level still takes one level of the
// interpreter's recursion budget, as the host's encoder does.
#include "encoding/json_writer.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/cpython_internals.h"
#include "encoding/json_float.h"

namespace velm {
namespace {

constexpr const char kFrameWhere[] = "";
constexpr const char kCallWhere[] = " while calling a Python object";
constexpr const char kEncodeWhere[] = " while encoding a JSON object";

// ---------------------------------------------------------------------------
// Output buffer: the tail of the caller's string, written through a pointer.

class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), base_(s.size()) {
    s_.resize(base_ + kInitial);
    p_ = &s_[0] + base_;
    end_ = &s_[0] + s_.size();
  }
  // Cuts the string back to what was written.
  void finish() { s_.resize(written_end()); }
  std::size_t written() const { return written_end() - base_; }

  char* p() { return p_; }
  void set(char* p) { p_ = p; }
  // Makes room for `n` more bytes at p().
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) { *p_++ = c; }
  void put(const char* text, std::size_t n) {
    std::memcpy(p_, text, n);
    p_ += n;
  }

 private:
  static constexpr std::size_t kInitial = 256;

  std::size_t written_end() const { return static_cast<std::size_t>(p_ - s_.data()); }
  void grow(std::size_t n) {
    std::size_t at = written_end();
    std::size_t size = s_.size();
    std::size_t want = size + size / 2;
    if (want < at + n) want = at + n + kInitial;
    s_.resize(want);
    p_ = &s_[0] + at;
    end_ = &s_[0] + s_.size();
  }

  std::string& s_;
  std::size_t base_;
  char* p_;
  char* end_;
};

// ---------------------------------------------------------------------------
// Strings.

const char kHex[] = "0123456789abcdef";

// The escape of an ASCII character, or 0 when it is written as itself.
// 'u' marks the six-character form.
struct EscapeTable {
  char e[128];
  constexpr EscapeTable() : e() {
    for (int c = 0; c < 0x20; ++c) e[c] = 'u';
    e['\b'] = 'b';
    e['\t'] = 't';
    e['\n'] = 'n';
    e['\f'] = 'f';
    e['\r'] = 'r';
    e['"'] = '"';
    e['\\'] = '\\';
  }
};
constexpr EscapeTable kEscape;

inline char* put_escape(char* p, unsigned c) {
  char e = kEscape.e[c];
  *p++ = '\\';
  if (e != 'u') {
    *p++ = e;
  } else {
    p[0] = 'u';
    p[1] = '0';
    p[2] = '0';
    p[3] = kHex[c >> 4];
    p[4] = kHex[c & 0xf];
    p += 5;
  }
  return p;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define VELM_SWAR 1
// Bit 7 of each byte of the result is set for the bytes of `x` that are not
// plain ASCII text (below 0x20, '"', '\\', 0x80 and above); the lowest set
// bit always marks a real one (borrows only run upwards from a match).
template <typename Word>
inline Word special_bytes(Word x) {
  constexpr Word ones = static_cast<Word>(~Word(0)) / 0xFF;
  constexpr Word high = ones * 0x80;
  Word q = x ^ (ones * '"');
  Word b = x ^ (ones * '\\');
  return (((x - ones * 0x20) & ~x) | ((q - ones) & ~q) | ((b - ones) & ~b) | x) & high;
}

// Checks the `Word` at s + at, copying it to p + at; returns the index of
// its first byte that is not plain, or `at` + sizeof(Word) when all are.
template <typename Word>
inline std::size_t copy_word(const unsigned char* s, std::size_t at, char* p) {
  Word x;
  std::memcpy(&x, s + at, sizeof x);
  std::memcpy(p + at, &x, sizeof x);
  Word m = special_bytes(x);
  if (!m) return at + sizeof(Word);
  return at + static_cast<std::size_t>(__builtin_ctzll(static_cast<unsigned long long>(m))) / 8;
}
#endif

// Copies bytes from `s` to `p` up to the first one that is not plain ASCII
// text (a control character, '"', '\\' or a byte >= 0x80) and returns how
// many were plain. Bytes after that one may be copied too; `p` must have
// room for `n` bytes. A last partial block is checked as the block that ends
// at the end (its first bytes, already known to be plain, again).
inline std::size_t copy_plain_bytes(const unsigned char* s, std::size_t n, char* p) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    for (;;) {
      if (i + 16 > n) i = n - 16;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
      // Signed compare: below 0x20, or 0x80 and above.
      __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
      i += 16;
      if (i == n) return n;
    }
  }
#endif
#if defined(VELM_SWAR)
  if (n >= 8) {
    for (;;) {
      if (i + 8 > n) i = n - 8;
      std::size_t at = copy_word<std::uint64_t>(s, i, p);
      if (at != i + 8) return at;
      i = at;
      if (i == n) return n;
    }
  }
  if (n >= 4) {
    std::size_t at = copy_word<std::uint32_t>(s, 0, p);
    if (at != 4) return at;
    return copy_word<std::uint32_t>(s, n - 4, p);
  }
#endif
  for (; i < n; ++i) {
    unsigned char c = s[i];
    if (c >= 0x80 || kEscape.e[c]) return i;
    p[i] = static_cast<char>(c);
  }
  return n;
}

// ---------------------------------------------------------------------------
// Numbers.

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* put_u64(char* p, std::uint64_t v) {
  char tmp[20];
  char* t = tmp + sizeof tmp;
  while (v >= 100) {
    unsigned r = static_cast<unsigned>(v % 100);
    v /= 100;
    t -= 2;
    std::memcpy(t, kDigitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    t -= 2;
    std::memcpy(t, kDigitPairs + 2 * v, 2);
  } else {
    *--t = static_cast<char>('0' + v);
  }
  std::size_t n = static_cast<std::size_t>(tmp + sizeof tmp - t);
  std::memcpy(p, t, n);
  return p + n;
}

inline bool is_float(PyObject* v) {
  return Py_IS_TYPE(v, &PyFloat_Type) || PyType_IsSubtype(Py_TYPE(v), &PyFloat_Type);
}

// ---------------------------------------------------------------------------
// The writer.

// One open container: a list or tuple (elements by index, the length read
// again at each step, as the host does) or a dict. A dict of the exact type is
// walked in place while no Python code can run; before any call that may run
// Python code the rest of its items is copied out, so it is written as the
// host writes it: from the items it held when it was opened.
struct Frame {
  Ref container;     // identity for the circularity test; kept alive
  Ref seq;           // elements, or (key, value) items; null while a dict is walked in place
  Py_ssize_t pos;    // next index, or the PyDict_Next position
  Py_ssize_t count;  // members written so far
  bool is_dict;
};


constexpr std::size_t kLinearPath = 48;

class Writer {
 public:
  Writer(std::string& out, std::vector<Frame>& frames)
      : out_(out), frames_(frames), tstate_(PyThreadState_Get()) {}

  ~Writer() {
    if (!python_gone()) leave_all();  // an exiting thread's state is gone
  }

  JsonStatus run(PyObject* value, Py_ssize_t* chars) {
    JsonStatus status = JsonStatus::kError;
    if (start(value) && drain()) status = surrogate_ ? JsonStatus::kNotUtf8 : JsonStatus::kOk;
    leave_all();
    out_.finish();
    if (status == JsonStatus::kOk) *chars += static_cast<Py_ssize_t>(out_.written()) - extra_;
    return status;
  }

 private:
  // Takes the levels of the host's call chain down to its encoder, then
  // writes `v` (or opens it). The chain: json.dumps, the JSONEncoder() call
  // and its __init__, encode, and then for a str the call of the string
  // encoder, for anything else iterencode and the calls of c_make_encoder and
  // of the encoder it makes.
  bool start(PyObject* v) {
    if (!enter(kFrameWhere)) return false;  // json.dumps
    if (!enter(kCallWhere)) return false;   // JSONEncoder(...)
    if (!enter(kFrameWhere)) return false;  // JSONEncoder.__init__
    leave();
    leave();
    if (!enter(kFrameWhere)) return false;  // JSONEncoder.encode
    bool is_str = PyUnicode_Check(v);
    if (!is_str && !is_plain_type(v)) {
      // encode() tests isinstance(o, str), which also believes __class__.
      int r = PyObject_IsInstance(v, reinterpret_cast<PyObject*>(&PyUnicode_Type));
      if (r < 0) return false;
      if (r > 0) {
        if (!enter(kCallWhere)) return false;
        PyErr_Format(PyExc_TypeError, "first argument must be a string, not %.80s", Py_TYPE(v)->tp_name);
        return false;
      }
    }
    if (is_str) {
      if (!enter(kCallWhere)) return false;  // encode_basestring(o)
      return write_string(v);
    }
    if (!enter(kFrameWhere)) return false;  // JSONEncoder.iterencode
    if (!enter(kCallWhere)) return false;   // c_make_encoder(...), _iterencode(o, 0)
    return write_value(v);
  }

  // Py_EnterRecursiveCall and Py_LeaveRecursiveCall, with the common case
  // (budget left, nothing to report) inline.
  bool enter(const char* where) {
    int& remaining = cpython::recursion_remaining(tstate_);
    if (remaining > 0) {
      --remaining;
    } else if (Py_EnterRecursiveCall(where)) {
      return false;
    }
    ++levels_;
    return true;
  }
  void leave() {
    ++cpython::recursion_remaining(tstate_);
    --levels_;
  }
  void leave_all() {
    while (levels_ > 0) leave();
    while (!frames_.empty()) frames_.pop_back();
    deep_path_.clear();
  }

  // Writes a scalar, or opens a container by pushing its frame.
  bool write_value(PyObject* v) {
    // The exact built-in types first; they go where the tests below send them.
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type) return write_string(v);
    if (t == &PyLong_Type) return write_int(v);
    if (t == &PyDict_Type) return open_dict(v);
    if (t == &PyList_Type) return open_list(v);
    if (t == &PyFloat_Type) {
      write_float(PyFloat_AS_DOUBLE(v));
      return true;
    }
    // The host encoder's order of tests.
    if (v == Py_None) {
      out_.need(4);
      out_.put("null", 4);
      return true;
    }
    if (v == Py_True) {
      out_.need(4);
      out_.put("true", 4);
      return true;
    }
    if (v == Py_False) {
      out_.need(5);
      out_.put("false", 5);
      return true;
    }
    unsigned long flags = t->tp_flags;
    if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) return write_string(v);
    if (flags & Py_TPFLAGS_LONG_SUBCLASS) return write_int(v);
    if (is_float(v)) {
      write_float(PyFloat_AS_DOUBLE(v));
      return true;
    }
    if (flags & (Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS)) return open_list(v);
    if (flags & Py_TPFLAGS_DICT_SUBCLASS) return open_dict(v);
    return refuse(v);
  }

  // Writes members until every open container is closed.
  bool drain() {
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      if (f.is_dict) {
        PyObject* key;
        PyObject* value;
        if (!f.seq) {
          if (!PyDict_Next(f.container.get(), &f.pos, &key, &value)) {
            close_top('}');
            continue;
          }
        } else {
          PyObject* items = f.seq.get();
          if (f.pos >= PyList_GET_SIZE(items)) {
            close_top('}');
            continue;
          }
          PyObject* item = PyList_GET_ITEM(items, f.pos);
          ++f.pos;
          if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
            return false;
          }
          key = PyTuple_GET_ITEM(item, 0);
          value = PyTuple_GET_ITEM(item, 1);
        }
        if (!write_key(key, f.count++ != 0)) return false;
        out_.need(2);
        out_.put(": ", 2);
        // May push a frame: `f` is not used after this.
        if (!write_value(value)) return false;
      } else {
        PyObject* seq = f.seq.get();
        if (f.pos >= PySequence_Fast_GET_SIZE(seq)) {
          close_top(']');
          continue;
        }
        PyObject* item = PySequence_Fast_GET_ITEM(seq, f.pos);
        if (f.pos++ != 0) {
          out_.need(2);
          out_.put(", ", 2);
        }
        if (!write_value(item)) return false;
      }
    }
    return true;
  }

  void close_top(char bracket) {
    out_.need(1);
    out_.put(bracket);
    if (frames_.size() > kLinearPath) deep_path_.erase(frames_.back().container.get());
    if (frames_.back().is_dict && !frames_.back().seq) --in_place_dicts_;
    frames_.pop_back();
    leave();
  }

  bool on_path(PyObject* c) const {
    std::size_t n = frames_.size() < kLinearPath ? frames_.size() : kLinearPath;
    for (std::size_t i = 0; i < n; ++i)
      if (frames_[i].container.get() == c) return true;
    return frames_.size() > kLinearPath && deep_path_.count(c) != 0;
  }

  void push(Ref container, Ref seq, bool is_dict) {
    PyObject* c = container.get();
    frames_.push_back(Frame{std::move(container), std::move(seq), 0, 0, is_dict});
    if (frames_.size() > kLinearPath) deep_path_.insert(c);
  }

  bool open_list(PyObject* v) {
    Ref seq = Ref::borrow(v);
    if (!enter(kEncodeWhere)) return false;
    Ref fast;
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
      fast = seq;
    } else {
      if (!copy_out_dicts()) return false;
      fast = Ref(PySequence_Fast(v, "_iterencode_list needs a sequence"));
      if (!fast) return false;
    }
    if (PySequence_Fast_GET_SIZE(fast.get()) == 0) {
      out_.need(2);
      out_.put("[]", 2);
      leave();
      return true;
    }
    if (on_path(v)) return circular();
    push(std::move(seq), std::move(fast), false);
    out_.need(1);
    out_.put('[');
    return true;
  }

  bool open_dict(PyObject* v) {
    Ref dict = Ref::borrow(v);
    if (!enter(kEncodeWhere)) return false;
    if (PyDict_GET_SIZE(v) == 0) {
      out_.need(2);
      out_.put("{}", 2);
      leave();
      return true;
    }
    if (on_path(v)) return circular();
    out_.need(1);
    out_.put('{');
    if (PyDict_CheckExact(v)) {
      push(std::move(dict), Ref(), true);
      ++in_place_dicts_;
      return true;
    }
    if (!copy_out_dicts()) return false;
    Ref items(PyMapping_Items(v));
    if (!items) return false;
    push(std::move(dict), std::move(items), true);
    return true;
  }

  // Before Python code may run: gives every dict walked in place the list of
  // its remaining items, so that a change made by that code does not show.
  bool copy_out_dicts() {
    if (in_place_dicts_ == 0) return true;
    for (Frame& f : frames_) {
      if (!f.is_dict || f.seq) continue;
      Ref items(PyList_New(0));
      if (!items) return false;
      PyObject* key;
      PyObject* value;
      while (PyDict_Next(f.container.get(), &f.pos, &key, &value)) {
        // Held before allocating: a collection run by the allocation may
        // run code that changes the dict.
        Ref k = Ref::borrow(key);
        Ref val = Ref::borrow(value);
        Ref pair(PyTuple_Pack(2, k.get(), val.get()));
        if (!pair || PyList_Append(items.get(), pair.get()) < 0) return false;
      }
      f.seq = std::move(items);
      f.pos = 0;
      --in_place_dicts_;
    }
    return true;
  }

  bool circular() {
    leave();
    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
    return false;
  }

  // The host's JSONEncoder.default: a TypeError naming o.__class__.__name__,
  // raised from its own Python frame.
  bool refuse(PyObject* v) {
    Ref obj = Ref::borrow(v);
    if (!enter(kFrameWhere)) return false;
    Ref cls(PyObject_GetAttrString(obj.get(), "__class__"));
    if (!cls) return false;
    Ref name(PyObject_GetAttrString(cls.get(), "__name__"));
    if (!name) return false;
    Ref text(PyObject_Format(name.get(), nullptr));
    if (!text) return false;
    Ref message(PyUnicode_FromFormat("Object of type %U is not JSON serializable", text.get()));
    if (!message) return false;
    if (!enter(kCallWhere)) return false;  // TypeError(...)
    PyErr_SetObject(PyExc_TypeError, message.get());
    return false;
  }

  bool write_key(PyObject* key, bool separator) {
    if (separator) {
      out_.need(2);
      out_.put(", ", 2);
    }
    if (PyUnicode_Check(key)) return write_string(key);
    out_.need(kFloatReprMax + 2);
    if (is_float(key)) {
      out_.put('"');
      write_float(PyFloat_AS_DOUBLE(key));
      out_.put('"');
      return true;
    }
    if (key == Py_True) {
      out_.put("\"true\"", 6);
      return true;
    }
    if (key == Py_False) {
      out_.put("\"false\"", 7);
      return true;
    }
    if (key == Py_None) {
      out_.put("\"null\"", 6);
      return true;
    }
    if (PyLong_Check(key)) {
      out_.put('"');
      if (!write_int(key)) return false;
      out_.need(1);
      out_.put('"');
      return true;
    }
    PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                 Py_TYPE(key)->tp_name);
    return false;
  }

  bool write_int(PyObject* v) {
    Py_ssize_t size = Py_SIZE(v);
    if (size >= -2 && size <= 2) {
      const digit* d = cpython::long_digits(v);
      std::uint64_t m = 0;
      switch (size < 0 ? -size : size) {
        case 2:
          m = static_cast<std::uint64_t>(d[1]) << PyLong_SHIFT;
          [[fallthrough]];
        case 1:
          m |= d[0];
          break;
        default:
          break;
      }
      out_.need(21);
      char* p = out_.p();
      if (size < 0) *p++ = '-';
      out_.set(put_u64(p, m));
      return true;
    }
    Ref text(PyLong_Type.tp_repr(v));
    if (!text) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    out_.need(static_cast<std::size_t>(n));
    out_.put(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.get())), static_cast<std::size_t>(n));
    return true;
  }

  void write_float(double d) {
    out_.need(kFloatReprMax);
    if (Py_IS_FINITE(d)) {
      out_.set(out_.p() + format_float_repr(d, out_.p()));
    } else if (d > 0) {
      out_.put("Infinity", 8);
    } else if (d < 0) {
      out_.put("-Infinity", 9);
    } else {
      out_.put("NaN", 3);
    }
  }

  bool write_string(PyObject* s) {
    if (PyUnicode_READY(s) < 0) return false;
    std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    switch (PyUnicode_KIND(s)) {
      case PyUnicode_1BYTE_KIND:
        if (PyUnicode_IS_ASCII(s))
          write_bytes<1>(PyUnicode_1BYTE_DATA(s), n);
        else
          write_bytes<2>(PyUnicode_1BYTE_DATA(s), n);
        break;
      case PyUnicode_2BYTE_KIND:
        write_units<Py_UCS2, 3>(PyUnicode_2BYTE_DATA(s), n);
        break;
      default:
        write_units<Py_UCS4, 4>(PyUnicode_4BYTE_DATA(s), n);
        break;
    }
    return true;
  }

  // One-byte strings: ASCII (kWidth 1) or Latin-1 (kWidth 2, the widest
  // UTF-8 form of a character of the string).
  template <std::size_t kWidth>
  void write_bytes(const Py_UCS1* s, std::size_t n) {
    out_.need(kWidth * n + 2);
    char* p = out_.p();
    *p++ = '"';
    Py_ssize_t extra = 0;
    std::size_t i = 0;
    while (i < n) {
      std::size_t run = copy_plain_bytes(s + i, n - i, p);
      p += run;
      i += run;
      // A run of characters that are not written as themselves.
      while (i < n) {
        unsigned c = s[i];
        if (kWidth == 2 && c >= 0x80) {
          p[0] = static_cast<char>(0xC0 | (c >> 6));
          p[1] = static_cast<char>(0x80 | (c & 0x3F));
          p += 2;
          ++extra;
        } else if (kEscape.e[c]) {
          out_.set(p);
          out_.need(6 + kWidth * (n - i) + 1);
          p = put_escape(out_.p(), c);
        } else {
          break;
        }
        ++i;
      }
    }
    *p++ = '"';
    out_.set(p);
    extra_ += extra;
  }

  // Two- and four-byte strings, encoded by hand; a surrogate is written as
  // its three-byte form and marks the text as not encodable.
  template <typename Unit, std::size_t kWidth>
  void write_units(const Unit* s, std::size_t n) {
    out_.need(kWidth * n + 2);
    char* p = out_.p();
    *p++ = '"';
    Py_ssize_t extra = 0;
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
      if (sizeof(Unit) == 2) {
        // Eight ASCII characters at a time.
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        const __m128i zero = _mm_setzero_si128();
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (i + 8 <= n) {
          __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
          if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero)) != 0xFFFF) break;
          __m128i b = _mm_packus_epi16(v, v);
          __m128i special = _mm_or_si128(_mm_cmplt_epi8(b, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
          if (_mm_movemask_epi8(special) & 0xFF) break;
          _mm_storel_epi64(reinterpret_cast<__m128i*>(p), b);
          p += 8;
          i += 8;
        }
        if (i == n) break;
      }
#endif
      std::uint32_t c = s[i++];
      if (c < 0x80) {
        if (!kEscape.e[c]) {
          *p++ = static_cast<char>(c);
        } else {
          out_.set(p);
          out_.need(6 + kWidth * (n - i) + 1);
          p = put_escape(out_.p(), c);
        }
      } else if (c < 0x800) {
        p[0] = static_cast<char>(0xC0 | (c >> 6));
        p[1] = static_cast<char>(0x80 | (c & 0x3F));
        p += 2;
        extra += 1;
      } else if (c < 0x10000) {
        if ((c & 0xF800) == 0xD800) surrogate_ = true;
        p[0] = static_cast<char>(0xE0 | (c >> 12));
        p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        p[2] = static_cast<char>(0x80 | (c & 0x3F));
        p += 3;
        extra += 2;
      } else {
        p[0] = static_cast<char>(0xF0 | (c >> 18));
        p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        p[3] = static_cast<char>(0x80 | (c & 0x3F));
        p += 4;
        extra += 3;
      }
    }
    *p++ = '"';
    out_.set(p);
    extra_ += extra;
  }

  // Types whose __class__ is their own type, so that isinstance(v, str) is
  // false without asking.
  static bool is_plain_type(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type || t == &PyLong_Type ||
           t == &PyFloat_Type || t == &PyBool_Type || v == Py_None;
  }

  Sink out_;
  std::vector<Frame>& frames_;
  PyThreadState* tstate_;
  std::unordered_set<PyObject*> deep_path_;  // containers of the frames beyond kLinearPath
  Py_ssize_t extra_ = 0;                     // UTF-8 bytes written beyond one per character
  int levels_ = 0;                           // recursion levels entered and not yet left
  int in_place_dicts_ = 0;
  bool surrogate_ = false;
};

}  // namespace

// A stack of frames kept for the next call; a nested call (Python code run
// from inside a write that writes again) finds none and makes its own.
struct WriterFrames {
  std::vector<Frame> frames;
};

void WriterFramesDeleter::operator()(WriterFrames* frames) const noexcept { delete frames; }

JsonStatus write_json(ModuleState& st, PyObject* value, std::string& out, Py_ssize_t* chars) {
  std::unique_ptr<WriterFrames, WriterFramesDeleter> frames = std::move(st.spare_frames);
  if (!frames) frames.reset(new WriterFrames);
  JsonStatus status;
  {
    Writer writer(out, frames->frames);
    status = writer.run(value, chars);
  }
  if (!st.spare_frames) st.spare_frames = std::move(frames);
  return status;
}

}  // namespace velm
