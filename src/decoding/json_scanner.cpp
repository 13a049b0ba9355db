// Native JSON scanner: decodes one JSON value from UTF-8 text with the same
// grammar, values and types as the host's C scanner (json.JSONDecoder's
// scan_once with its default settings), so that the record parser can skip
// the host's decoder whenever the text decodes. Whenever the text does not
// decode, or deciding would be awkward, it declines and the host's decoder
// runs on the same text, giving the host's own result or error.
#include "decoding/json_scanner.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/cpython_internals.h"
#include "common/dict_template.h"
#include "decoding/json_scan_keys.h"

namespace velm {

namespace {

// Nesting deeper than this is left to the host's decoder, as is any nesting
// that comes within kRecursionMargin levels of the thread's recursion limit
// (where the host would raise RecursionError).
constexpr int kDepthCap = 200;
constexpr int kRecursionMargin = 40;

// Room for this many container items stays allocated between calls.
constexpr size_t kKeptStackItems = 4096;

// A container with more items than this takes them off the stack into its
// list or dict as it goes, a chunk at a time, so that a large one is not
// held twice over (on the stack and in the container) while it is decoded.
constexpr size_t kChunkItems = 8192;

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

inline int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of w (eight bytes of text, the first in the low byte) that are
// not decimal digits, as nonzero bytes; bytes after the first such byte may
// be marked wrongly. A digit byte is 0x30..0x39: its high nibble is 3, and
// adding 6 does not carry into it.
inline uint64_t non_digit_bytes(uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
         (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull);
}

// The value of eight decimal digits, the first in the low byte of w.
inline uint64_t eight_digits_value(uint64_t w) {
  w -= 0x3030303030303030ull;
  w = (w * 10) + (w >> 8);  // pairs of digits, in the low byte of each 16 bits
  const uint64_t lo = w & 0x000000FF000000FFull, hi = (w >> 16) & 0x000000FF000000FFull;
  return ((lo * (100 + (1000000ull << 32))) + (hi * (1 + (10000ull << 32)))) >> 32;
}

constexpr uint64_t kPow10u[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                100000000ull};

// Adds the digits from q on to *mantissa (modulo 2^64, as one digit at a
// time would), returning the position past them. Eight bytes at a time
// while eight are left: a run of digits that ends within them is shifted
// to the top of the word, with '0's below it, and read as eight digits.
inline const char* read_digits(const char* q, const char* end, uint64_t* mantissa) {
  uint64_t m = *mantissa;
  while (end - q >= 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    const uint64_t nd = non_digit_bytes(w);
    if (!nd) {
      m = m * 100000000u + eight_digits_value(w);
      q += 8;
      continue;
    }
    const unsigned n = static_cast<unsigned>(__builtin_ctzll(nd)) >> 3;  // digits before the first other byte
    if (n) {
      w = (w << (64 - 8 * n)) | (0x3030303030303030ull >> (8 * n));
      m = m * kPow10u[n] + eight_digits_value(w);
      q += n;
    }
    *mantissa = m;
    return q;
  }
  while (q < end && is_digit(static_cast<unsigned char>(*q))) {
    m = m * 10 + static_cast<unsigned char>(*q - '0');
    ++q;
  }
  *mantissa = m;
  return q;
}

// The value of four hex digits at p, or -1 if one of them is not a hex digit.
inline int32_t hex4(const char* p) {
  int a = hex_value(p[0]), b = hex_value(p[1]), c = hex_value(p[2]), d = hex_value(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// First byte in [p, end) that a string body cannot copy as is: '"', '\\',
// a control byte (below 0x20) or a byte of a multi-byte sequence.
inline const char* find_special(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes 0x80..0xFF are negative, so "< 0x20" catches
    // them together with the control bytes.
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                             _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(m);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return end;
}

// Reads the escape whose backslash is at r, with the host's rules: the
// one-letter escapes, \uXXXX, and a high surrogate escape joined with a
// directly following low surrogate escape (a surrogate that is not part of
// such a pair stays a code point of its own). On success stores the code
// point, moves r past the escape and returns true; returns false where the
// host fails.
inline bool read_escape(const char*& r, const char* end, uint32_t& cp) {
  const char* q = r + 1;
  if (q >= end) return false;
  switch (*q) {
    case '"': cp = '"'; break;
    case '\\': cp = '\\'; break;
    case '/': cp = '/'; break;
    case 'b': cp = '\b'; break;
    case 'f': cp = '\f'; break;
    case 'n': cp = '\n'; break;
    case 'r': cp = '\r'; break;
    case 't': cp = '\t'; break;
    case 'u': {
      ++q;
      // Four hex digits and at least one more character after them.
      if (end - q < 5) return false;
      int32_t hi = hex4(q);
      if (hi < 0) return false;
      q += 4;
      cp = static_cast<uint32_t>(hi);
      if (cp >= 0xD800 && cp <= 0xDBFF && end - q > 6 && q[0] == '\\' && q[1] == 'u') {
        int32_t lo = hex4(q + 2);
        if (lo < 0) return false;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          q += 6;
        }
      }
      r = q;
      return true;
    }
    default:
      return false;
  }
  r = q + 1;
  return true;
}

// Decodes the UTF-8 sequence that starts at r (a byte >= 0x80), moving r
// past it. Returns false if the sequence runs past `end`.
inline bool read_utf8(const char*& r, const char* end, uint32_t& cp) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(r);
  unsigned char c = u[0];
  if (c < 0xE0) {
    if (end - r < 2) return false;
    cp = ((c & 0x1Fu) << 6) | (u[1] & 0x3Fu);
    r += 2;
  } else if (c < 0xF0) {
    if (end - r < 3) return false;
    cp = ((c & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
    r += 3;
  } else {
    if (end - r < 4) return false;
    cp = ((c & 0x07u) << 18) | ((u[1] & 0x3Fu) << 12) | ((u[2] & 0x3Fu) << 6) | (u[3] & 0x3Fu);
    r += 4;
  }
  return true;
}

// What a first pass over a string body found.
struct StringShape {
  const char* close;  // the closing quote
  Py_ssize_t length;  // code points
  uint32_t maxchar;   // at least the largest code point, and of the same str kind
  size_t cont;        // bytes that continue a multi-byte character
  bool escaped;
};

#ifdef __SSE2__
// 16 bytes of 0xFF then 16 of 0: loaded at 16 - k, the first k bytes are set.
alignas(16) const unsigned char kPrefixMask[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};
#endif

// The least code point of the str kind that a text whose largest byte is
// `b` needs (the text being valid UTF-8): 2-byte sequences led by 0xC2 or
// 0xC3 stay below 0x100, longer ones or higher leads do not.
inline uint32_t maxchar_of_byte(unsigned b) {
  if (b < 0x80) return 0x7F;
  if (b < 0xC4) return 0xFF;
  if (b < 0xF0) return 0xFFFF;
  return 0x10FFFF;
}

// First pass over a string body that starts at s, of which [s, from) is
// known to be plain ASCII: finds the closing quote, counts the code points
// and finds their str kind, checking every escape and control character
// as the host's strict scanner does. The body is valid UTF-8. On failure,
// *ran_out tells whether the text ended inside the body.
inline bool measure_string(const char* s, const char* from, const char* end, StringShape& out, bool* ran_out) {
  const char* q = from;
  size_t cont = 0;
  size_t escape_bytes = 0;  // bytes of escapes beyond one per code point
  unsigned maxbyte = 0;
  uint32_t maxesc = 0;
  bool escaped = false;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl_bits = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  const __m128i cont_limit = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i ones = _mm_set1_epi8(1);
  __m128i vmax = zero;
  __m128i vcont = zero;  // continuation bytes, in two 64-bit sums
#endif
  for (;;) {
    const char* r = q;
#ifdef __SSE2__
    for (;;) {
      if (end - r < 16) break;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
      __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                                     _mm_cmpeq_epi8(_mm_and_si128(v, ctl_bits), zero));
      // Signed compare: 0x80..0xBF are the bytes below (signed) 0xC0.
      __m128i contv = _mm_and_si128(_mm_cmplt_epi8(v, cont_limit), ones);
      unsigned sm = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (sm) {
        unsigned k = static_cast<unsigned>(__builtin_ctz(sm));
        __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPrefixMask + 16 - k));
        vcont = _mm_add_epi64(vcont, _mm_sad_epu8(_mm_and_si128(contv, keep), zero));
        vmax = _mm_max_epu8(vmax, _mm_and_si128(v, keep));
        r += k;
        goto special_byte;
      }
      vcont = _mm_add_epi64(vcont, _mm_sad_epu8(contv, zero));
      vmax = _mm_max_epu8(vmax, v);
      r += 16;
    }
#endif
    for (;;) {
      if (r >= end) {
        *ran_out = true;
        return false;
      }
      unsigned char c = static_cast<unsigned char>(*r);
      if (c == '"' || c == '\\' || c < 0x20) break;
      cont += (c & 0xC0) == 0x80;
      if (c > maxbyte) maxbyte = c;
      ++r;
    }
#ifdef __SSE2__
  special_byte:
#endif
    unsigned char c = static_cast<unsigned char>(*r);
    if (c == '"') {
#ifdef __SSE2__
      // The largest byte of vmax.
      __m128i m = _mm_max_epu8(vmax, _mm_srli_si128(vmax, 8));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
      m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
      unsigned vm = static_cast<unsigned>(_mm_cvtsi128_si32(m)) & 0xFF;
      if (vm > maxbyte) maxbyte = vm;
      cont += static_cast<size_t>(_mm_cvtsi128_si64(vcont)) +
              static_cast<size_t>(_mm_cvtsi128_si64(_mm_srli_si128(vcont, 8)));
#endif
      uint32_t maxchar = maxchar_of_byte(maxbyte);
      out.close = r;
      out.length = static_cast<Py_ssize_t>(static_cast<size_t>(r - s) - cont - escape_bytes);
      out.maxchar = maxesc > maxchar ? maxesc : maxchar;
      out.cont = cont;
      out.escaped = escaped;
      return true;
    }
    if (c != '\\') return false;  // a control character
    const char* e = r;
    uint32_t cp;
    if (!read_escape(r, end, cp)) return false;
    escape_bytes += static_cast<size_t>(r - e) - 1;
    if (cp > maxesc) maxesc = cp;
    escaped = true;
    q = r;
  }
}

// Second pass: writes the code points of the body [s, close) into out,
// which has room for exactly the length that measure_string found.
template <typename CharT>
inline void fill_string(CharT* out, const char* s, const char* close, const char* end) {
  const char* q = s;
  while (q < close) {
    const char* r = find_special(q, close);
    if (sizeof(CharT) == 1) {
      std::memcpy(out, q, static_cast<size_t>(r - q));
      out += r - q;
    } else {
      for (const char* t = q; t < r; ++t) *out++ = static_cast<unsigned char>(*t);
    }
    if (r >= close) break;
    uint32_t cp = 0;
    if (*r == '\\') {
      read_escape(r, end, cp);
    } else {
      read_utf8(r, end, cp);
    }
    *out++ = static_cast<CharT>(cp);
    q = r;
  }
}

// Second pass for a body without escapes into a str of two or four bytes
// a character: one character at a time, and sixteen at once through a run
// of ASCII.
template <typename CharT>
inline void fill_plain(CharT* out, const char* s, const char* close) {
  const auto* q = reinterpret_cast<const unsigned char*>(s);
  const auto* e = reinterpret_cast<const unsigned char*>(close);
  while (q < e) {
    const uint32_t c = q[0];
    if (c < 0x80) {
#ifdef __SSE2__
      if (e - q >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        if (!_mm_movemask_epi8(v)) {
          const __m128i zero = _mm_setzero_si128();
          const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
          if (sizeof(CharT) == 2) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), hi);
          } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(lo, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpacklo_epi16(hi, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm_unpackhi_epi16(hi, zero));
          }
          out += 16;
          q += 16;
          continue;
        }
      }
#endif
      *out++ = static_cast<CharT>(c);
      ++q;
    } else if (c < 0xE0) {
      *out++ = static_cast<CharT>(((c & 0x1Fu) << 6) | (q[1] & 0x3Fu));
      q += 2;
    } else if (c < 0xF0) {
      *out++ = static_cast<CharT>(((c & 0x0Fu) << 12) | ((q[1] & 0x3Fu) << 6) | (q[2] & 0x3Fu));
      q += 3;
    } else {
      *out++ = static_cast<CharT>(((c & 0x07u) << 18) | ((q[1] & 0x3Fu) << 12) | ((q[2] & 0x3Fu) << 6) |
                                  (q[3] & 0x3Fu));
      q += 4;
    }
  }
}

// Makes the str for a body that measure_string has measured.
inline PyObject* build_string(const char* s, const StringShape& shape, const char* end) {
  PyObject* str = PyUnicode_New(shape.length, shape.maxchar);
  if (!str) return nullptr;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      fill_string(PyUnicode_1BYTE_DATA(str), s, shape.close, end);
      break;
    case PyUnicode_2BYTE_KIND:
      if (shape.escaped) {
        fill_string(PyUnicode_2BYTE_DATA(str), s, shape.close, end);
      } else {
        fill_plain(PyUnicode_2BYTE_DATA(str), s, shape.close);
      }
      break;
    default:
      if (shape.escaped) {
        fill_string(PyUnicode_4BYTE_DATA(str), s, shape.close, end);
      } else {
        fill_plain(PyUnicode_4BYTE_DATA(str), s, shape.close);
      }
      break;
  }
  return str;
}

inline PyObject* ascii_string(const char* s, size_t n) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (!str) return nullptr;
  std::memcpy(PyUnicode_1BYTE_DATA(str), s, n);
  return str;
}

// The items of the containers being decoded, innermost last: a plain
// array of references that grows by doubling.
class RefStack {
 public:
  size_t size() const { return n_; }
  Ref* at(size_t i) { return items_.get() + i; }
  // Takes the reference `o`.
  void push(Ref o) {
    if (n_ == cap_) grow();
    items_[n_].swap(o);  // into a slot that holds no reference
    ++n_;
  }
  // Drops the items from `base` on.
  void truncate(size_t base) {
    while (n_ > base) items_[--n_].reset();
  }
  // Drops every item, and the room for them when it is large.
  void clear(size_t keep) {
    truncate(0);
    if (cap_ > keep) {
      items_.reset();
      cap_ = 0;
    }
  }

 private:
  void grow() {
    size_t cap = cap_ ? cap_ * 2 : 256;
    auto items = std::make_unique<Ref[]>(cap);
    for (size_t i = 0; i < n_; ++i) items[i].swap(items_[i]);
    items_ = std::move(items);
    cap_ = cap;
  }

  std::unique_ptr<Ref[]> items_;
  size_t n_ = 0, cap_ = 0;
};

// What members() found besides the members themselves.
struct MembersFound {
  int32_t first = JsonKeyCache::kNone;  // the slot of the first key
  bool all_cached = true;               // every key came from the key cache
  Ref dict;  // the members taken off the stack so far, for a large object
};

// Moves the items from `base` on into *list (made when null), in order.
bool flush_items(RefStack& stack, size_t base, Ref* list) {
  if (!*list) {
    list->reset(PyList_New(0));
    if (!*list) return false;
  }
  for (size_t i = base; i < stack.size(); ++i)
    if (PyList_Append(list->get(), stack.at(i)->get()) < 0) return false;
  stack.truncate(base);
  return true;
}

// Sets the members (key, value pairs) from `base` on into *dict (made when
// null), in order: a repeated key keeps its first position and takes its
// last value.
bool flush_members(RefStack& stack, size_t base, Ref* dict) {
  if (!*dict) {
    dict->reset(PyDict_New());
    if (!*dict) return false;
  }
  for (size_t i = base; i + 1 < stack.size(); i += 2)
    if (PyDict_SetItem(dict->get(), stack.at(i)->get(), stack.at(i + 1)->get()) < 0) return false;
  stack.truncate(base);
  return true;
}

// Copies of dicts.
//
// Objects with the same keys in the same order are made by copying a dict
// that has those keys (and None for every value), which PyDict_Copy does as
// one block, and then putting the values into the copy's entries. This
// reads the layout of the interpreter's dict tables, which is checked once
// when the module loads (dict_copies_ready); where it does not hold, dicts
// are made with PyDict_SetItem only.
//
// Whether the layout holds in this process (plain data shared by every
// module object and interpreter: the layout is the interpreter build's).
bool g_dict_copies = false;
// A copy of `tmpl` (whose entries have the keys items[0], items[2], ... and
// None as values) with the values items[1], items[3], ... taken from
// items. Returns null with no exception set when the copy does not have
// the expected layout (items untouched then).
PyObject* fill_copy(PyObject* tmpl, Ref* items, size_t n) {
  return fill_template_copy(
      tmpl, n, [items](size_t i) { return items[2 * i].get(); }, [items](size_t i) { return items[2 * i + 1].release(); });
}

// Checks the layout that fill_copy relies on with a dict of two members.
void dict_copies_ready() {
  g_dict_copies = false;
  Ref a(PyUnicode_FromString("a")), b(PyUnicode_FromString("b")), tmpl(PyDict_New()), one(PyLong_FromLong(1)),
      list(PyList_New(0));
  if (!a || !b || !tmpl || !one || !list || PyDict_SetItem(tmpl.get(), a.get(), Py_None) < 0 ||
      PyDict_SetItem(tmpl.get(), b.get(), Py_None) < 0) {
    PyErr_Clear();
    return;
  }
  Ref copy(PyDict_Copy(tmpl.get()));
  if (!copy || PyObject_GC_IsTracked(copy.get())) {
    PyErr_Clear();
    return;
  }
  cpython::EntryRun e = cpython::entry_run(copy.get(), 2);
  if (!e.first || e.key(0) != a.get() || e.value(0) != Py_None || e.key(1) != b.get() || e.value(1) != Py_None) return;
  g_dict_copies = true;
  Ref items[4] = {a, one, b, list};
  Ref filled(fill_copy(tmpl.get(), items, 2));
  g_dict_copies = filled && PyDict_GetItemWithError(filled.get(), a.get()) == one.get() &&
                  PyDict_GetItemWithError(filled.get(), b.get()) == list.get() && PyDict_Size(filled.get()) == 2 &&
                  PyObject_GC_IsTracked(filled.get());
  PyErr_Clear();
}

// The dict that the last objects beginning with a key were copied from.
struct DictTemplate {
  Ref dict;
  uint64_t shape = 0;  // identifies the keys of the last object met
  bool seen = false;
};

// Identifies a sequence of keys by the identities of the keys.
inline uint64_t shape_of(const Ref* items, size_t n) {
  uint64_t h = n;
  for (size_t i = 0; i < n; ++i) h = (h ^ reinterpret_cast<uintptr_t>(items[2 * i].get())) * 0x9E3779B97F4A7C15ull;
  return h;
}

// How many shapes of records (their key tuples) are kept.
constexpr size_t kShapes = 4;

}  // namespace

struct JsonScanner::Impl {
  explicit Impl(const ModuleState& st) : st(st) {}
  const ModuleState& st;  // NaN, Infinity and -Infinity as the host's decoder returns them
  const char* end = nullptr;
  int max_depth = 0;
  bool ran_out = false;  // the failure came from reaching `end`
  const char* bad_value = nullptr;  // where no value could begin, when that was the failure
  size_t cont = 0;       // continuation bytes in the strings decoded so far
  // Items of the containers being decoded, innermost last: the values of an
  // array, the keys and values of an object, taken off when it closes.
  RefStack stack;
  std::vector<JsonScanner::Made>* made = nullptr;  // where the containers made are noted
  JsonKeyCache keys;
  // The key tuples of the last records made of members.
  Ref shapes[kShapes];
  size_t next_shape = 0;
  std::unique_ptr<DictTemplate[]> templates;  // by the slot of the first key
  int32_t template_slots = 0;

  PyObject* value(const char*& p, int depth, int32_t* link);
  // The notes so far, where a container's own notes will begin.
  size_t notes() const { return made ? made->size() : 0; }
  // Notes a container made, whose own containers were noted from `begin`
  // (when it was made and there is room to note it; one left out only keeps
  // its place in the collector's list).
  PyObject* noted(PyObject* container, size_t begin) {
    if (container && made) {
      try {
        made->push_back(JsonScanner::Made{Ref::borrow(container), begin});
      } catch (const std::bad_alloc&) {
      }
    }
    return container;
  }
  PyObject* string(const char*& p);
  __attribute__((noinline)) PyObject* string_rest(const char*& p, const char* r);
  PyObject* key(const char*& p, int32_t* link, int32_t& slot);
  __attribute__((noinline)) PyObject* key_miss(const char*& p, int32_t* link, int32_t& slot);
  PyObject* literal(const char*& p, const char* word, size_t n, PyObject* v);
  PyObject* number(const char*& p);
  PyObject* array(const char*& p, int depth, int32_t* link);
  PyObject* object(const char*& p, int depth, int32_t* link);
  bool members(const char*& p, int depth, int32_t* link, MembersFound& found);
  Outcome record_members(const char*& p, ObjectMembers* out, Ref* value);

  void skip_ws(const char*& p) const {
    while (p < end && is_ws(static_cast<unsigned char>(*p))) ++p;
  }
  // A failure at the end of the text: the text so far is a valid prefix.
  PyObject* out_of_text() {
    ran_out = true;
    return nullptr;
  }
  // A failure where a value is due and none can begin at p: the host's
  // decoder fails there too, with "Expecting value".
  PyObject* no_value(const char* p) {
    bad_value = p;
    return nullptr;
  }
};

// p is at the opening quote; on success p is moved past the closing one.
inline PyObject* JsonScanner::Impl::string(const char*& p) {
  const char* s = p + 1;
  const char* r = find_special(s, end);
  if (__builtin_expect(r < end && *r == '"', 1)) {
    p = r + 1;
    return ascii_string(s, static_cast<size_t>(r - s));
  }
  return string_rest(p, r);
}

// A string body with something other than plain ASCII from r on.
PyObject* JsonScanner::Impl::string_rest(const char*& p, const char* r) {
  const char* s = p + 1;
  StringShape shape;
  if (!measure_string(s, r, end, shape, &ran_out)) return nullptr;
  p = shape.close + 1;
  cont += shape.cont;
  return build_string(s, shape, end);
}

// An object key: a string, taken from the key cache when its text has no
// escape and is short. `link` is where the cache remembers the key expected
// here, and is updated to this key; `slot` receives the key's own slot, or
// JsonKeyCache::kNone when it is not cached.
inline PyObject* JsonScanner::Impl::key(const char*& p, int32_t* link, int32_t& slot) {
  const char* s = p + 1;
  slot = keys.predict(link, s, end);
  if (__builtin_expect(slot != JsonKeyCache::kNone, 1)) {
    p = s + keys.length(slot) + 1;
    cont += keys.continuation_bytes(slot);
    PyObject* hit = keys.str(slot);
    Py_INCREF(hit);
    return hit;
  }
  return key_miss(p, link, slot);
}

// A key that is not the one expected at `link`.
PyObject* JsonScanner::Impl::key_miss(const char*& p, int32_t* link, int32_t& slot) {
  const char* s = p + 1;
  const char* r = find_special(s, end);
  const char* close;
  size_t n;
  StringShape shape;
  bool ascii = r < end && *r == '"';
  if (ascii) {
    close = r;
    n = static_cast<size_t>(r - s);
    if (n > JsonKeyCache::kMaxLen) {
      p = r + 1;
      return ascii_string(s, n);
    }
  } else {
    if (!measure_string(s, r, end, shape, &ran_out)) return nullptr;
    close = shape.close;
    n = static_cast<size_t>(close - s);
    cont += shape.cont;
    if (shape.escaped || n > JsonKeyCache::kMaxLen) {
      p = close + 1;
      return build_string(s, shape, end);
    }
  }
  p = close + 1;
  const uint64_t h = JsonKeyCache::hash_bytes(s, n);
  slot = keys.find(s, n, h);
  if (slot == JsonKeyCache::kNone) {
    Ref str(ascii ? ascii_string(s, n) : build_string(s, shape, end));
    if (!str) return nullptr;
    slot = keys.insert(str.get(), s, n, h);
    if (slot == JsonKeyCache::kNone) return nullptr;
  }
  *link = slot;
  PyObject* k = keys.str(slot);
  Py_INCREF(k);
  return k;
}

// 2^e as a double, for -1022 <= e <= 1023 (a normal double, so that a
// product with it is exact whenever the product is normal too).
inline double power_of_two(int e) {
  const uint64_t bits = static_cast<uint64_t>(e + 1023) << 52;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The double nearest to m * 2^e2 (ties to even) for a product in 128 bits,
// given whether anything below it was dropped (`sticky`), for values in the
// normal range.
inline double round_to_double(unsigned __int128 m, int e2, bool sticky) {
  const uint64_t hi = static_cast<uint64_t>(m >> 64);
  const int bits = hi ? 128 - __builtin_clzll(hi) : 64 - __builtin_clzll(static_cast<uint64_t>(m));
  if (bits <= 53) return static_cast<double>(static_cast<uint64_t>(m)) * power_of_two(e2);  // m is exact
  const int drop = bits - 53;
  uint64_t top = static_cast<uint64_t>(m >> drop);
  const unsigned __int128 rest = m & ((static_cast<unsigned __int128>(1) << drop) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (drop - 1);
  if (rest > half || (rest == half && (sticky || (top & 1)))) ++top;
  return static_cast<double>(top) * power_of_two(e2 + drop);
}

// Powers of five that fit in 63 bits: 5^27 < 2^63.
constexpr int kMaxPow5 = 27;

constexpr uint64_t pow5(int k) { return k == 0 ? 1 : 5 * pow5(k - 1); }

template <size_t... I>
constexpr std::array<uint64_t, sizeof...(I)> pow5_table(std::index_sequence<I...>) {
  return {{pow5(static_cast<int>(I))...}};
}

constexpr std::array<uint64_t, kMaxPow5 + 1> kPow5 = pow5_table(std::make_index_sequence<kMaxPow5 + 1>());

#if defined(__x86_64__)
// (high * 2^64 + low) / d for high < d: the quotient (below 2^64), and the
// remainder in *rem.
inline uint64_t divide_128(uint64_t high, uint64_t low, uint64_t d, uint64_t* rem) {
  uint64_t quotient, remainder;
  __asm__("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "r"(d));
  *rem = remainder;
  return quotient;
}
#endif

// The correctly rounded value of w * 10^e (w < 2^64, -54 <= e <= 27), as
// the host's float() gives it. With 10^e = 5^e * 2^e only the power of
// five needs arithmetic: the product w * 5^e exactly (below 2^127), or the
// quotient of w (shifted up) by 5^-e to 64 bits with its remainder,
// rounded once. Beyond 5^27 the division is by 5^27 and then by the rest,
// which gives the same quotient: floor(floor(n / a) / b) = floor(n / ab),
// and the division is exact only if both steps are. False where the
// platform lacks the division that this needs.
inline bool exact_decimal(uint64_t w, int e, double* out) {
  if (w == 0) {
    *out = 0.0;
    return true;
  }
  if (e >= 0) {
    *out = round_to_double(static_cast<unsigned __int128>(w) * kPow5[e], e, false);
    return true;
  }
#if defined(__x86_64__)
  const int lz = __builtin_clzll(w);
  const uint64_t wn = w << lz;  // in [2^63, 2^64)
  uint64_t rem;
  if (e >= -kMaxPow5) {
    const uint64_t d = kPow5[-e];
    const int k = 64 - __builtin_clzll(d) - 1;  // d is in (2^k, 2^(k+1)), so wn * 2^k / d is in (2^62, 2^64)
    const uint64_t q = divide_128(wn >> (64 - k), wn << k, d, &rem);  // the high word is below 2^k, so below d
    *out = round_to_double(q, e - k - lz, rem != 0);
    return true;
  }
  // 5^-e = a * b with a = 5^27 in (2^62, 2^63) and b = 5^(-e - 27) in
  // (2^kb, 2^(kb + 1)), kb >= 2: n = wn * 2^(62 + kb) over a * b is in
  // (2^61, 2^64).
  const uint64_t a = kPow5[kMaxPow5], b = kPow5[-e - kMaxPow5];
  const int kb = 64 - __builtin_clzll(b) - 1;
  const int k = 62 + kb;  // at least 64: n's low word is zero
  const unsigned __int128 top = static_cast<unsigned __int128>(wn) << (k - 64);  // below 2^124
  const uint64_t n2 = static_cast<uint64_t>(top >> 64), n1 = static_cast<uint64_t>(top);
  // n / a, from the top word down: n2 is below 2^60, so below a.
  uint64_t ra;
  const uint64_t qa_high = divide_128(n2, n1, a, &ra);
  const uint64_t qa_low = divide_128(ra, 0, a, &ra);
  // (n / a) / b: the quotient fits in 64 bits, so qa_high / b is zero.
  if (qa_high >= b) return false;
  uint64_t rb;
  const uint64_t q = divide_128(qa_high, qa_low, b, &rb);
  *out = round_to_double(q, e - k - lz, (ra | rb) != 0);
  return true;
#else
  return false;
#endif
}

// A number with the host's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
// where a fraction or exponent that does not complete is not part of it.
PyObject* JsonScanner::Impl::number(const char*& p) {
  const char* start = p;
  const char* q = p;
  bool negative = false;
  if (*q == '-') {
    negative = true;
    ++q;
    if (q >= end) return out_of_text();
  }
  // The digits of the integer and fraction parts, as long as they fit.
  uint64_t mantissa = 0;
  const char* digits = q;
  unsigned char c = static_cast<unsigned char>(*q);
  if (c >= '1' && c <= '9') {
    mantissa = c - '0';
    q = read_digits(q + 1, end, &mantissa);
  } else if (c == '0') {
    ++q;
  } else {
    // "-I" may begin "-Infinity" in a longer text: left to the host's decoder.
    return c == 'I' ? nullptr : no_value(start);
  }
  const char* int_end = q;
  bool is_float = false;
  const char* frac_end = q;
  if (end - q > 1 && *q == '.' && is_digit(static_cast<unsigned char>(q[1]))) {
    is_float = true;
    q = read_digits(q + 1, end, &mantissa);
    frac_end = q;
  }
  bool exp_negative = false;
  const char* exp_digits = nullptr;
  if (end - q > 1 && (*q == 'e' || *q == 'E')) {
    const char* e = q;
    ++q;
    if (end - q > 1 && (*q == '-' || *q == '+')) {
      exp_negative = *q == '-';
      ++q;
    }
    exp_digits = q;
    while (q < end && is_digit(static_cast<unsigned char>(*q))) ++q;
    if (q > exp_digits) {
      is_float = true;
    } else {
      q = e;
      exp_digits = nullptr;
    }
  }
  p = q;

  if (!is_float) {
    const size_t ndigits = static_cast<size_t>(int_end - digits);
    // Nineteen digits always fit in 64 bits.
    if (ndigits <= 19) {
      if (!negative) return PyLong_FromUnsignedLongLong(mantissa);
      if (mantissa <= (uint64_t(1) << 63)) return PyLong_FromLongLong(static_cast<long long>(0 - mantissa));
    }
    // Long integers go through the host's conversion, which also applies
    // the host's limit on the number of digits.
    std::string text(start, int_end);
    PyObject* v = PyLong_FromString(text.c_str(), nullptr, 10);
    if (!v && !PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
    return v;
  }

  // The value is mantissa * 10^exponent when the significant digits (those
  // from the first nonzero one on) are at most 19, which keeps the mantissa
  // exact in 64 bits.
  const size_t frac_len = frac_end > int_end ? static_cast<size_t>(frac_end - int_end - 1) : 0;
  size_t ndigits = static_cast<size_t>(int_end - digits) + frac_len;
  if (ndigits > 19 && *digits == '0') {
    const char* f = int_end + 1;
    while (f < frac_end && *f == '0') ++f;
    ndigits = static_cast<size_t>(frac_end - f);
  }
  // An exponent of three digits or more, or a fraction of more than a
  // hundred digits, puts the power of ten beyond what either way below
  // takes.
  if (ndigits <= 19 && frac_len <= 100 && (!exp_digits || q - exp_digits <= 2)) {
    int exponent = 0;
    if (exp_digits) {
      for (const char* t = exp_digits; t < q; ++t) exponent = exponent * 10 + (*t - '0');
      if (exp_negative) exponent = -exponent;
    }
    exponent -= static_cast<int>(frac_len);
    // Exact when the digits and the power of ten are both exact doubles:
    // one correctly rounded multiplication or division then gives the
    // correctly rounded value of the decimal text.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (mantissa <= (uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
      double d = static_cast<double>(mantissa);
      d = exponent < 0 ? d / kPow10[-exponent] : d * kPow10[exponent];
      return PyFloat_FromDouble(negative ? -d : d);
    }
    double d;
    if (exponent >= -2 * kMaxPow5 && exponent <= kMaxPow5 && exact_decimal(mantissa, exponent, &d))
      return PyFloat_FromDouble(negative ? -d : d);
  }
  double d = 0.0;
  auto res = std::from_chars(start, q, d);
  if (res.ec == std::errc() && res.ptr == q) return PyFloat_FromDouble(d);
  // Out of range for from_chars (overflow to infinity, underflow to zero):
  // the host's own conversion decides.
  Ref text(PyBytes_FromStringAndSize(start, q - start));
  if (!text) return nullptr;
  PyObject* v = PyFloat_FromString(text.get());
  if (!v && !PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
  return v;
}

// p is at '['. Objects among the items take their first key's prediction
// from `link`.
PyObject* JsonScanner::Impl::array(const char*& p, int depth, int32_t* link) {
  if (depth > max_depth) return nullptr;
  const char* q = p + 1;
  skip_ws(q);
  if (q >= end) return out_of_text();
  if (*q == ']') {
    p = q + 1;
    return PyList_New(0);
  }
  const size_t base = stack.size();
  Ref chunks;  // the items of a large array taken off the stack so far
  for (;;) {
    PyObject* item = value(q, depth, link);
    if (!item) return nullptr;
    stack.push(Ref(item));
    if (__builtin_expect(stack.size() - base >= kChunkItems, 0) && !flush_items(stack, base, &chunks)) return nullptr;
    if (end - q >= 3 && q[0] == ',' && q[1] == ' ' && static_cast<unsigned char>(q[2]) > ' ') {
      q += 2;  // the usual separator, and no more white space
      continue;
    }
    skip_ws(q);
    if (q >= end) return out_of_text();
    if (*q == ']') break;
    if (*q != ',') return nullptr;
    ++q;
    skip_ws(q);
  }
  p = q + 1;
  if (chunks) return flush_items(stack, base, &chunks) ? chunks.release() : nullptr;
  const Py_ssize_t n = static_cast<Py_ssize_t>(stack.size() - base);
  PyObject* list = PyList_New(n);
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, stack.at(base + i)->release());
  stack.truncate(base);
  return list;
}

// The members of the object whose first key's opening quote is at p (there
// is at least one member) onto the stack, key then value, in order. `link`
// is where the first key is predicted from.
bool JsonScanner::Impl::members(const char*& p, int depth, int32_t* link, MembersFound& found) {
  const char* q = p;
  const size_t base = stack.size();
  int32_t scratch = JsonKeyCache::kNone;  // the link after a key that is not cached
  bool first = true;
  for (;;) {
    if (q >= end) return out_of_text();
    if (*q != '"') return false;
    int32_t slot;
    PyObject* k = key(q, link, slot);
    if (!k) return false;
    stack.push(Ref(k));
    if (first) {
      found.first = slot;
      first = false;
    }
    if (end - q >= 2 && q[0] == ':' && q[1] == ' ') {
      q += 2;  // the usual separator
    } else {
      skip_ws(q);
      if (q >= end) return out_of_text();
      if (*q != ':') return false;
      ++q;
    }
    skip_ws(q);
    int32_t* child = &scratch;
    if (slot != JsonKeyCache::kNone) {
      child = keys.child_link(slot);
      link = keys.next_link(slot);
    } else {
      found.all_cached = false;
      scratch = JsonKeyCache::kNone;
      link = &scratch;
    }
    PyObject* v = value(q, depth, child);
    if (!v) return false;
    stack.push(Ref(v));
    if (__builtin_expect(stack.size() - base >= 2 * kChunkItems, 0) && !flush_members(stack, base, &found.dict))
      return false;
    if (end - q >= 3 && q[0] == ',' && q[1] == ' ' && q[2] == '"') {
      q += 2;  // the usual separator, and the next key
      continue;
    }
    skip_ws(q);
    if (q >= end) return out_of_text();
    if (*q == '}') break;
    if (*q != ',') return false;
    ++q;
    skip_ws(q);
  }
  p = q + 1;
  return true;
}

// p is at '{'. Members go in with PyDict_SetItem, in order: a repeated key
// keeps its first position and takes its last value.
PyObject* JsonScanner::Impl::object(const char*& p, int depth, int32_t* link) {
  if (depth > max_depth) return nullptr;
  const char* q = p + 1;
  skip_ws(q);
  if (q >= end) return out_of_text();
  if (*q == '}') {
    p = q + 1;
    return PyDict_New();
  }
  const size_t base = stack.size();
  MembersFound found;
  if (!members(q, depth, link ? link : keys.start_link(depth), found)) return nullptr;
  p = q;
  if (found.dict) return flush_members(stack, base, &found.dict) ? found.dict.release() : nullptr;
  Ref* items = stack.at(base);
  const size_t n = (stack.size() - base) / 2;
  Ref dict;
  if (g_dict_copies && found.all_cached) {
    if (template_slots < keys.slots()) {
      // Made, or grown with the key cache (keeping the ones so far).
      std::unique_ptr<DictTemplate[]> grown(new DictTemplate[keys.slots()]);
      for (int32_t i = 0; i < template_slots; ++i) grown[i] = std::move(templates[i]);
      templates = std::move(grown);
      template_slots = keys.slots();
    }
    DictTemplate& t = templates[found.first];
    if (t.dict) {
      dict.reset(fill_copy(t.dict.get(), items, n));
      if (!dict && PyErr_Occurred()) return nullptr;
    }
    if (!dict) {
      // Objects that begin with this key have their keys in this order
      // again: copy them from now on.
      const uint64_t shape = shape_of(items, n);
      if (t.seen && t.shape == shape) {
        Ref tmpl(PyDict_New());
        if (!tmpl) return nullptr;
        for (size_t i = 0; i < n; ++i)
          if (PyDict_SetItem(tmpl.get(), items[2 * i].get(), Py_None) < 0) return nullptr;
        if (static_cast<size_t>(PyDict_GET_SIZE(tmpl.get())) == n) {
          t.dict = std::move(tmpl);
          dict.reset(fill_copy(t.dict.get(), items, n));
          if (!dict && PyErr_Occurred()) return nullptr;
        }
      }
      t.seen = true;
      t.shape = shape;
    }
  }
  if (!dict) {
    dict.reset(cpython::new_presized_dict(static_cast<Py_ssize_t>(n)));
    if (!dict) return nullptr;
    for (size_t i = 0; i < n; ++i)
      if (PyDict_SetItem(dict.get(), items[2 * i].get(), items[2 * i + 1].get()) < 0) return nullptr;
  }
  stack.truncate(base);
  return dict.release();
}

// The record whose '{' is at p, as its members when its keys are cached
// and all different (kMembers), else as a dict (kValue).
JsonScanner::Outcome JsonScanner::Impl::record_members(const char*& p, ObjectMembers* out, Ref* result) {
  const int depth = 1;
  if (depth > max_depth) return kDeclined;
  const char* q = p + 1;
  skip_ws(q);
  if (q >= end) return out_of_text(), kRanOut;
  if (*q == '}') {
    p = q + 1;
    result->reset(noted(PyDict_New(), notes()));
    return *result ? kValue : kError;
  }
  const size_t begin = notes();  // the record's own containers, noted as its members are scanned
  MembersFound found;
  if (!members(q, depth, keys.start_link(depth), found)) return PyErr_Occurred() ? kError : ran_out ? kRanOut : kDeclined;
  p = q;
  if (found.dict) {
    if (!flush_members(stack, 0, &found.dict)) return kError;
    noted(found.dict.get(), begin);
    *result = std::move(found.dict);
    return kValue;
  }
  Ref* items = stack.at(0);
  const size_t n = stack.size() / 2;
  PyObject* names = nullptr;
  for (auto& shape : shapes) {
    if (!shape || static_cast<size_t>(PyTuple_GET_SIZE(shape.get())) != n) continue;
    size_t i = 0;
    while (i < n && PyTuple_GET_ITEM(shape.get(), i) == items[2 * i].get()) ++i;
    if (i == n) {
      names = shape.get();
      break;
    }
  }
  if (!names) {
    // A new shape: the members as a dict, which also tells whether two keys
    // are equal; when they are all different the tuple of keys is kept.
    Ref dict(cpython::new_presized_dict(static_cast<Py_ssize_t>(n)));
    if (!dict) return kError;
    for (size_t i = 0; i < n; ++i)
      if (PyDict_SetItem(dict.get(), items[2 * i].get(), items[2 * i + 1].get()) < 0) return kError;
    if (!found.all_cached || static_cast<size_t>(PyDict_GET_SIZE(dict.get())) != n) {
      stack.truncate(0);
      noted(dict.get(), begin);
      *result = std::move(dict);
      return kValue;
    }
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!tuple) return kError;
    for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), i, items[2 * i].new_ref());
    names = tuple.get();
    shapes[next_shape] = std::move(tuple);
    next_shape = (next_shape + 1) % kShapes;
  }
  out->names = Ref::borrow(names);
  out->values.resize(n);
  for (size_t i = 0; i < n; ++i) out->values[i] = std::move(items[2 * i + 1]);
  stack.truncate(0);
  return kMembers;
}

PyObject* JsonScanner::Impl::value(const char*& p, int depth, int32_t* link) {
  if (p >= end) return out_of_text();
  const size_t left = static_cast<size_t>(end - p);
  switch (*p) {
    case '"':
      return string(p);
    case '{': {
      const size_t begin = notes();
      return noted(object(p, depth + 1, link), begin);
    }
    case '[': {
      const size_t begin = notes();
      return noted(array(p, depth + 1, link), begin);
    }
    case 'n':
      return literal(p, "null", 4, Py_None);
    case 't':
      return literal(p, "true", 4, Py_True);
    case 'f':
      return literal(p, "false", 5, Py_False);
    case 'N':
      return literal(p, "NaN", 3, st.nan.get());
    case 'I':
      return literal(p, "Infinity", 8, st.inf.get());
    case '-':
      if (left >= 9 && p[1] == 'I') return literal(p, "-Infinity", 9, st.ninf.get());
      return number(p);
    default:
      if (is_digit(static_cast<unsigned char>(*p))) return number(p);
      return no_value(p);
  }
}

// The literal `word` of n characters at p, which decodes to `v`. As the
// host does, it is matched only with all its characters in the text.
inline PyObject* JsonScanner::Impl::literal(const char*& p, const char* word, size_t n, PyObject* v) {
  if (static_cast<size_t>(end - p) < n || !v) return nullptr;  // left to the host's decoder
  if (std::memcmp(p, word, n) != 0) return no_value(p);
  p += n;
  Py_INCREF(v);
  return v;
}

JsonScanner::JsonScanner(const ModuleState& st) : st_(st) {}

JsonScanner::~JsonScanner() = default;

JsonScanner::Outcome JsonScanner::scan(const char* begin, const char* end, ObjectMembers* members, Ref* value,
                                       const char** stop, size_t* cont) {
  if (!impl_) impl_ = std::make_unique<Impl>(st_);
  Impl& im = *impl_;
  im.made = made_;
  im.keys.grow_if_asked();
  im.end = end;
  im.ran_out = false;
  im.bad_value = nullptr;
  bad_value_ = nullptr;
  im.cont = 0;
  // Close to the recursion limit even the host's call of its decoder may
  // fail: leave every text to it there.
  const int budget = cpython::recursion_remaining(PyThreadState_Get()) - kRecursionMargin;
  if (budget < 0) return kDeclined;
  im.max_depth = budget < kDepthCap ? budget : kDepthCap;
  const char* p = begin;
  Outcome outcome;
  {
    // The stack is emptied however the scan ends; the room for the items of
    // a very long array is not worth keeping.
    struct Emptied {
      RefStack& stack;
      ~Emptied() { stack.clear(kKeptStackItems); }
    } emptied{im.stack};
    if (members && begin < end && *begin == '{') {
      outcome = im.record_members(p, members, value);
    } else {
      value->reset(im.value(p, 0, nullptr));
      outcome = *value ? kValue : PyErr_Occurred() ? kError : im.ran_out ? kRanOut : kDeclined;
    }
  }
  if (outcome == kValue || outcome == kMembers) {
    *stop = p;
    *cont = im.cont;
    return outcome;
  }
  if (outcome == kDeclined) bad_value_ = im.bad_value;
  // Only a lack of memory is reported; anything else is left for the
  // host's decoder to decide.
  if (outcome == kError && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    outcome = kDeclined;
  }
  return outcome;
}

int json_scanner_ready(PyObject* module, PyObject* json_decoder) {
  ModuleState& st = module_state(module);
  Ref constants(PyObject_GetAttrString(json_decoder, "_CONSTANTS"));
  if (!constants) return -1;
  Ref nan(PyMapping_GetItemString(constants.get(), "NaN"));
  if (!nan) return -1;
  Ref inf(PyMapping_GetItemString(constants.get(), "Infinity"));
  if (!inf) return -1;
  Ref ninf(PyMapping_GetItemString(constants.get(), "-Infinity"));
  if (!ninf) return -1;
  st.nan = std::move(nan);
  st.inf = std::move(inf);
  st.ninf = std::move(ninf);
  dict_copies_ready();
  return 0;
}

}  // namespace velm
