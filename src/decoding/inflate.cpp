// The raw deflate decoder: tables, the step-by-step states and the fast loop.
#include "decoding/inflate.h"

#include <atomic>
#include <cstring>
#include <new>

namespace velm {
namespace {

using Entry = Inflater::Entry;

// A table entry, 32 bits:
//   bits  0-5   the bits the fast loop drops for the entry: a literal's
//               code, a pair's two codes, a length or distance code with
//               its extra bits, the span of an end-of-block or invalid
//               code; none for a sub-table pointer
//   bit   6     extra bits to add (to a length or distance's base)
//   bit   7     an end-of-block (with kSpecial)
//   bits  8-11  the code's own length (of a pair, or a literal and a
//               length: the first code's); the index bits of a sub-table
//   bits 12-15  the flags below
//   bits 16-31  the literal (a pair: first | second << 8); the base of a
//               distance (with kExtra) or the distance; where the
//               sub-table starts; for a length, bits 24-31 hold the length
//               less 3 (or the base less 3, with kExtra) and bits 16-23 the
//               literal before it, if any
// A length code short enough for its extra bits to fit in the root has an
// entry for each value of them, whose value is the length and whose code
// (all the steps take at once) spans the extra bits too. A literal whose
// code leaves room in the root for the next code has an entry that gives
// that one too, when it is a literal (a pair) or such a whole length; the
// steps take only the first literal of it.
// The bits to drop are the entry's low six, so that `hold >>= e & 63` (a
// shift masks its count so already) and `left -= e` (which keeps its low six
// bits right) drop them without taking them out first. An invalid code
// spans as many bits as zlib's table entry for it does, so that it is
// reported after the same input.
constexpr Entry kExtra = 1u << 6;
constexpr Entry kEndOfBlock = 1u << 7;
constexpr Entry kLiteral = 1u << 12;   // a literal, or two (with kPair)
constexpr Entry kPair = 1u << 13;      // two literals (with kLiteral); a literal, then a length (without)
constexpr Entry kSpecial = 1u << 14;   // an end-of-block, an invalid code or a sub-table pointer
constexpr Entry kSubTable = 1u << 15;  // a sub-table pointer (with kSpecial)
constexpr unsigned kPairShift = 13;

constexpr Entry make(unsigned drop, unsigned code_bits, Entry flags, unsigned value) {
  return drop | code_bits << 8 | flags | value << 16;
}
inline unsigned drop_of(Entry e) { return e & 63; }
inline unsigned code_bits_of(Entry e) { return (e >> 8) & 15; }
inline unsigned value_of(Entry e) { return e >> 16; }
inline unsigned length_of(Entry e) { return (e >> 24) + 3; }
// The extra bits of a length or distance entry, which follow its code in
// `h` (the buffer as it was before the entry was dropped); none when its
// value has them (its code then spans them).
inline unsigned extra_of(Entry e, uint64_t h) {
  return static_cast<unsigned>((h & ((static_cast<uint64_t>(1) << drop_of(e)) - 1)) >> code_bits_of(e));
}
// The entry in the sub-table that pointer `e` leads to, for the bits `h`
// above the root's.
inline unsigned sub_index(Entry e, uint64_t h) {
  return value_of(e) + static_cast<unsigned>(h & ((1u << code_bits_of(e)) - 1));
}

constexpr unsigned kLitRoot = Inflater::kLitRoot, kDistRoot = Inflater::kDistRoot, kCodeLenRoot = 7;
constexpr unsigned kLitSize = Inflater::kLitSize, kDistSize = Inflater::kDistSize;
constexpr unsigned kMaxBits = 15;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code's lengths are stored.
constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The entry for symbol `sym` of a literal/length or distance code whose code
// for it is `bits` long. Literal/length symbols 286 and 287 and distance
// symbols 30 and 31 (possible only in fixed blocks) are invalid codes of
// their full length.
Entry symbol_entry(unsigned sym, unsigned bits, bool distance) {
  if (distance)
    return sym < 30 ? make(bits + kDistExtra[sym], bits, kDistExtra[sym] ? kExtra : 0, kDistBase[sym])
                    : make(bits, bits, kSpecial, 0);
  if (sym < 256) return make(bits, bits, kLiteral, sym);
  if (sym == 256) return make(bits, bits, kSpecial | kEndOfBlock, 0);
  if (sym < 286)
    return make(bits + kLengthExtra[sym - 257], bits, kLengthExtra[sym - 257] ? kExtra : 0,
                (kLengthBase[sym - 257] - 3u) << 8);
  return make(bits, bits, kSpecial, 0);
}

// The low `len` bits of `code` in reverse order.
unsigned reverse_bits(unsigned code, unsigned len) {
  static const struct Reversed {
    uint8_t of[256];
    Reversed() {
      for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
        of[i] = static_cast<uint8_t>(r);
      }
    }
  } reversed;
  return (static_cast<unsigned>(reversed.of[code & 0xff]) << 8 | reversed.of[(code >> 8) & 0xff]) >> (16 - len);
}

// Counts the lengths; false for an over-subscribed set. *max is the longest
// length (0: no codes), *incomplete whether codes are left unused.
bool count_lengths(const uint16_t* lens, unsigned n, unsigned* count, unsigned* max, bool* incomplete) {
  for (unsigned len = 0; len <= kMaxBits; ++len) count[len] = 0;
  for (unsigned sym = 0; sym < n; ++sym) count[lens[sym]]++;
  *max = 0;
  for (unsigned len = kMaxBits; len >= 1; --len)
    if (count[len]) {
      *max = len;
      break;
    }
  int left = 1;
  for (unsigned len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - static_cast<int>(count[len]);
    if (left < 0) return false;
  }
  *incomplete = left > 0;
  return true;
}

// Builds the decoding table of a literal/length (distance = false) or
// distance code from its lengths: a root table indexed by `root` bits, and
// sub-tables for longer codes, sized as zlib sizes them. Accepts what zlib
// accepts: complete sets, a set with no codes (every code invalid, spanning
// 1 bit) and an incomplete set whose longest code is 1 bit (the unused code
// invalid, spanning 1 bit).
bool build_table(const uint16_t* lens, unsigned n, bool distance, unsigned root, Entry* table) {
  unsigned count[kMaxBits + 1], max;
  bool incomplete;
  if (!count_lengths(lens, n, count, &max, &incomplete)) return false;
  const unsigned root_size = 1u << root;
  if (max == 0 || incomplete) {
    if (max > 1) return false;
    for (unsigned i = 0; i < root_size; ++i) table[i] = make(1, 1, kSpecial, 0);
    if (max == 0) return true;
  }
  // Canonical codes, in the order of (length, symbol).
  unsigned next_code[kMaxBits + 2];
  unsigned code = 0;
  next_code[1] = 0;
  for (unsigned len = 2; len <= kMaxBits; ++len) {
    code = (code + count[len - 1]) << 1;
    next_code[len] = code;
  }
  unsigned remaining[kMaxBits + 1];
  std::memcpy(remaining, count, sizeof remaining);
  // The symbols sorted by length, then by symbol.
  uint16_t sorted[288];
  unsigned offs[kMaxBits + 2];
  offs[1] = 0;
  for (unsigned len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count[len];
  for (unsigned sym = 0; sym < n; ++sym)
    if (lens[sym]) sorted[offs[lens[sym]]++] = static_cast<uint16_t>(sym);
  const unsigned coded = offs[kMaxBits + 1];
  // The literals with codes shorter than the root, in the order of their
  // lengths: their symbols and reversed codes.
  uint16_t short_sym[256], short_code[256];
  unsigned shorts = 0;
  unsigned next_free = root_size, prefix = ~0u, sub_base = 0, sub_bits = 0;
  for (unsigned k = 0; k < coded; ++k) {
    {
      const unsigned sym = sorted[k], len = lens[sym];
      const unsigned r = reverse_bits(next_code[len]++, len);
      const Entry e = symbol_entry(sym, len, distance);
      if (!distance && sym < 256 && len < root) {
        short_sym[shorts] = static_cast<uint16_t>(sym);
        short_code[shorts++] = static_cast<uint16_t>(r);
      }
      const unsigned extra = !distance && sym > 256 && sym < 286 ? kLengthExtra[sym - 257] : 0;
      if (extra && len + extra <= root) {
        // A length whose extra bits fit: an entry for each value of them.
        for (unsigned i = r; i < root_size; i += 1u << len)
          table[i] = make(len + extra, len + extra, 0, value_of(e) + (((i >> len) & ((1u << extra) - 1)) << 8));
      } else if (len <= root) {
        for (unsigned i = r; i < root_size; i += 1u << len) table[i] = e;
      } else {
        if ((r & (root_size - 1)) != prefix) {
          // A new sub-table, as wide as the codes from here need.
          prefix = r & (root_size - 1);
          sub_bits = len - root;
          int left = 1 << sub_bits;
          while (sub_bits + root < max) {
            left -= static_cast<int>(remaining[sub_bits + root]);
            if (left <= 0) break;
            ++sub_bits;
            left <<= 1;
          }
          sub_base = next_free;
          next_free += 1u << sub_bits;
          table[prefix] = make(0, sub_bits, kSpecial | kSubTable, sub_base);
        }
        for (unsigned i = r >> root; i < (1u << sub_bits); i += 1u << (len - root)) table[sub_base + i] = e;
      }
      remaining[len]--;
    }
  }
  // The entries of a literal whose code leaves room in the root bits for
  // the next code: a pair when that is a literal too, a literal and a length
  // when it is a length whose value is whole. The literals are listed in the
  // order of their codes' lengths: none after the first whose code leaves
  // less room than the shortest code of all.
  unsigned shortest = kMaxBits;
  for (unsigned k = 0; k < coded; ++k)
    if (sorted[k] != 256) {
      shortest = lens[sorted[k]];
      break;
    }
  for (unsigned k = 0; k < shorts && lens[short_sym[k]] + shortest <= root; ++k) {
    const unsigned sym = short_sym[k], len = lens[sym];
    for (unsigned i = short_code[k]; i < root_size; i += 1u << len) {
      const Entry e2 = table[i >> len];  // the next code's entry
      if (len + code_bits_of(e2) > root || (e2 & kSpecial)) continue;
      if (e2 & (kLiteral | kPair))  // (an entry already made gives its first literal)
        table[i] = make(len + code_bits_of(e2), len, kLiteral | kPair, sym | (value_of(e2) & 0xff) << 8);
      else if (!(e2 & kExtra))  // a whole length (its code spans its extra bits)
        table[i] = make(len + drop_of(e2), len, kPair, sym | (e2 >> 24) << 8);
    }
  }
  return true;
}

// The code-length code's table: symbol | bits << 8. A set with no codes
// decodes every code as length 0 from 1 bit, as zlib's table does; any
// other incomplete set is refused.
bool build_code_length_table(const uint16_t* lens, uint16_t* table) {
  unsigned count[kMaxBits + 1], max;
  bool incomplete;
  if (!count_lengths(lens, 19, count, &max, &incomplete)) return false;
  const unsigned size = 1u << kCodeLenRoot;
  if (max == 0) {
    for (unsigned i = 0; i < size; ++i) table[i] = 1 << 8;
    return true;
  }
  if (incomplete) return false;
  unsigned next_code[kMaxBits + 2];
  unsigned code = 0;
  next_code[1] = 0;
  for (unsigned len = 2; len <= kMaxBits; ++len) {
    code = (code + count[len - 1]) << 1;
    next_code[len] = code;
  }
  for (unsigned len = 1; len <= max; ++len)
    for (unsigned sym = 0; sym < 19; ++sym) {
      if (lens[sym] != len) continue;
      const unsigned r = reverse_bits(next_code[len]++, len);
      for (unsigned i = r; i < size; i += 1u << len) table[i] = static_cast<uint16_t>(sym | len << 8);
    }
  return true;
}

// The fixed codes' tables, laid out as an inflater's (the distance table
// kLitSize entries after the literal/length table's start); they need no
// sub-tables.
struct FixedTables {
  Entry tables[kLitSize + kDistSize];
  FixedTables() {
    uint16_t lens[288];
    for (unsigned i = 0; i < 144; ++i) lens[i] = 8;
    for (unsigned i = 144; i < 256; ++i) lens[i] = 9;
    for (unsigned i = 256; i < 280; ++i) lens[i] = 7;
    for (unsigned i = 280; i < 288; ++i) lens[i] = 8;
    build_table(lens, 288, false, kLitRoot, tables);
    for (unsigned i = 0; i < 32; ++i) lens[i] = 5;
    build_table(lens, 32, true, kDistRoot, tables + kLitSize);
  }
};

const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

constexpr unsigned kLitMask = (1u << kLitRoot) - 1, kDistMask = (1u << kDistRoot) - 1;

// Two bytes: the low byte of v, then the next (a literal pair's second),
// in one store.
inline void store16(uint8_t* p, unsigned v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = (v & 0xff) << 8 | ((v >> 8) & 0xff);
#endif
  const uint16_t w = static_cast<uint16_t>(v);
  std::memcpy(p, &w, 2);
}

// Copies a match of `length` bytes from `dist` back, in words where the
// distance allows; may write up to 31 bytes past the end (the fast loop's
// slop).
inline void copy_match(uint8_t* out, unsigned dist, unsigned length) {
  const uint8_t* from = out - dist;
  uint8_t* const end = out + length;
  if (dist >= 16) {
    // Two blocks without a test first: most matches are no longer, and a
    // loop whose count varies would mispredict its exit.
    std::memcpy(out, from, 16);
    std::memcpy(out + 16, from + 16, 16);
    if (length > 32) {
      out += 32;
      from += 32;
      do {
        std::memcpy(out, from, 16);
        out += 16;
        from += 16;
      } while (out < end);
    }
  } else if (dist >= 8) {
    std::memcpy(out, from, 8);
    std::memcpy(out + 8, from + 8, 8);
    if (length > 16) {
      out += 16;
      from += 16;
      do {
        std::memcpy(out, from, 8);
        out += 8;
        from += 8;
      } while (out < end);
    }
  } else {
    // The last `dist` bytes repeat: a word of the pattern, written at steps
    // of the largest multiple of dist within a word (so each write starts at
    // the pattern's start).
    uint8_t pattern[8];
    for (unsigned i = 0; i < 8; ++i) pattern[i] = i < dist ? from[i] : pattern[i - dist];
    const unsigned step = 8 - 8 % dist;
    std::memcpy(out, pattern, 8);
    for (out += step; out < end; out += step) std::memcpy(out, pattern, 8);
  }
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The window: the last 32 KiB of output. Output goes after it into the
// area; when the area runs short, the window moves back to the start.
constexpr size_t kWindow = 32768;
constexpr size_t kArea = 1 << 16;
constexpr size_t kSlop = 64;  // the fast loop's copies may write a little past their end
constexpr size_t kBufSize = kWindow + kArea + kSlop;
// A round of the fast loop refills at most twice (a word each) and writes
// at most a literal entry (two bytes), a literal and the longest match.
constexpr size_t kFastIn = 16, kFastOut = 2 + 1 + 258;

// Where the fast loop stopped.
enum class FastEnd { kBounds, kEndOfBlock, kInvalidCode, kInvalidDistance, kTooFar };

// The decoder's state that the fast loop works on.
struct FastState {
  const uint8_t* in;
  uint8_t* out;
  uint64_t hold;
  unsigned bits;
};

#if defined(__GNUC__)
#define VELM_ALWAYS_INLINE __attribute__((always_inline)) inline
#define VELM_NOINLINE __attribute__((noinline))
#else
#define VELM_ALWAYS_INLINE inline
#define VELM_NOINLINE
#endif

// The fast loop: decodes items while in <= in_safe and out <= out_safe,
// from the literal/length table `lt` (the distance table after it). It is
// compiled into functions of its own (below), so that its locals keep to
// registers.
VELM_ALWAYS_INLINE FastEnd fast_loop(const Entry* const lt, FastState& st, const uint8_t* const in_safe,
                                     uint8_t* const out_safe, const uint64_t origin) {
  const Entry* const dt = lt + kLitSize;
  const uint8_t* in = st.in;
  uint8_t* out = st.out;
  uint64_t hold = st.hold;
  // The bits in the buffer, in the low six bits of `left` only: an entry is
  // subtracted whole.
  uint32_t left = st.bits;
  FastEnd end = FastEnd::kBounds;
  // Each round starts with the buffer refilled (56 bits at least) and the
  // entry of its first code looked up. It decodes up to three literal
  // entries (at most 11 bits each, from the root), or a match (perhaps with
  // a literal before it in its entry) after at most one, refilling at most
  // once before the distance and once for the next round; so a round runs
  // only while in <= in_safe (the first too: the loop is entered with input
  // for one more refill). Every next entry is looked up from the bits left
  // before the refill that follows it, which are always at least the
  // root's: the refill only adds bits above them.
#define VELM_REFILL()                          \
  do {                                         \
    hold |= load64(in) << (left & 63);         \
    in += 7 - ((left >> 3) & 7);               \
    left |= 56;                                \
  } while (0)
#define VELM_TAKE(entry)                       \
  do {                                         \
    hold >>= (entry) & 63;                     \
    left -= (entry);                           \
  } while (0)
  VELM_REFILL();
  Entry e = lt[hold & kLitMask];
  do {
    uint64_t saved = hold;
    VELM_TAKE(e);
    if (e & kLiteral) {
      // Each next entry is looked up before the output is stored (a
      // store through a byte pointer would make the compiler wait
      // for it).
      Entry next = lt[hold & kLitMask];
      store16(out, value_of(e));
      out += 1 + ((e >> kPairShift) & 1);
      e = next;
      saved = hold;
      VELM_TAKE(e);
      if (e & kLiteral) {
        next = lt[hold & kLitMask];
        store16(out, value_of(e));
        out += 1 + ((e >> kPairShift) & 1);
        e = next;
        if (e & kLiteral) {
          VELM_TAKE(e);
          next = lt[hold & kLitMask];
          store16(out, value_of(e));
          out += 1 + ((e >> kPairShift) & 1);
          e = next;
        }
        VELM_REFILL();
        continue;
      }
      // Anything else after a literal entry goes on below, taken.
    }
    if (e & kSpecial) {
      if (e & kSubTable) {
        e = lt[sub_index(e, hold >> kLitRoot)];
        saved = hold;
        VELM_TAKE(e);
      }
      if (e & kLiteral) {  // a literal of a long code
        const Entry next = lt[hold & kLitMask];
        *out++ = static_cast<uint8_t>(value_of(e));
        e = next;
        VELM_REFILL();
        continue;
      }
      if (e & kSpecial) {
        end = e & kEndOfBlock ? FastEnd::kEndOfBlock : FastEnd::kInvalidCode;
        break;
      }
    }
    // A length, its code and extra bits taken, perhaps with a literal
    // before it (at most 31 bits so far in this round, so that the
    // distance's root bits are there); the literal is stored whether there
    // is one or not (a match overwrites it), so that a literal and a match
    // take the same way as a match. The distance's entry is looked up before
    // the refill that the distance (up to 28 bits) and the next entry's
    // lookup may need: only after a literal, mostly.
    *out = static_cast<uint8_t>(value_of(e));
    out += (e >> kPairShift) & 1;
    unsigned length = length_of(e);
    if (e & kExtra) length += extra_of(e, saved);
    Entry d = dt[hold & kDistMask];
    if ((left & 63) < 28 + kLitRoot) VELM_REFILL();
    if (d & kSpecial) {
      if (d & kSubTable) d = dt[sub_index(d, hold >> kDistRoot)];
      if (d & kSpecial) {
        VELM_TAKE(d);
        end = FastEnd::kInvalidDistance;
        break;
      }
    }
    saved = hold;
    VELM_TAKE(d);
    const unsigned dist = value_of(d) + extra_of(d, saved);
    if (dist > static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out)) - origin) {
      end = FastEnd::kTooFar;
      break;
    }
    // The next entry and the refill before the copy, so that they
    // need not wait for its stores.
    e = lt[hold & kLitMask];
    VELM_REFILL();
    copy_match(out, dist, length);
    out += length;
  } while (in <= in_safe && out <= out_safe);
#undef VELM_TAKE
#undef VELM_REFILL
  st.in = in;
  st.out = out;
  st.hold = hold;
  st.bits = left & 63;
  return end;
}

VELM_NOINLINE FastEnd fast_loop_plain(const Entry* lt, FastState& st, const uint8_t* in_safe, uint8_t* out_safe,
                                      uint64_t origin) {
  return fast_loop(lt, st, in_safe, out_safe, origin);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same for processors with BMI2, whose shifts by a register's count and
// masks of the low bits take one instruction each (and leave the flags), a
// good share of the loop's work.
__attribute__((target("bmi2"))) VELM_NOINLINE FastEnd fast_loop_bmi2(const Entry* lt, FastState& st,
                                                                     const uint8_t* in_safe, uint8_t* out_safe,
                                                                     uint64_t origin) {
  return fast_loop(lt, st, in_safe, out_safe, origin);
}

bool has_bmi2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2");
}
#else
bool has_bmi2() { return false; }
#endif

// Whether the BMI2 build runs: where the processor has BMI2, unless the
// plain build was asked for.
std::atomic<bool>& bmi2_in_use() {
  static std::atomic<bool> in_use{has_bmi2()};
  return in_use;
}

FastEnd run_fast_loop(const Entry* lt, FastState& st, const uint8_t* in_safe, uint8_t* out_safe, uint64_t origin) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (bmi2_in_use().load(std::memory_order_relaxed)) return fast_loop_bmi2(lt, st, in_safe, out_safe, origin);
#endif
  return fast_loop_plain(lt, st, in_safe, out_safe, origin);
}

}  // namespace

bool Inflater::use_bmi2(bool wanted) {
  const bool on = wanted && has_bmi2();
  bmi2_in_use().store(on, std::memory_order_relaxed);
  return on;
}

Inflater::Inflater() { reset(); }
Inflater::~Inflater() = default;

void Inflater::reset() {
  wpos_ = kWindow;
  total_ = 0;
  mode_ = kType;
  last_ = false;
  fixed_ = false;
  bits_ = 0;
  hold_ = 0;
  length_ = offset_ = extra_ = 0;
  nlen_ = ndist_ = ncode_ = have_ = 0;
  msg_ = nullptr;
}

// A buffer of `size` bytes at least, keeping the window.
bool Inflater::allocate(size_t size) {
  if (cap_ >= size) return true;
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size]);
  if (!grown) return false;
  if (buf_) std::memcpy(grown.get(), buf_.get() + wpos_ - kWindow, kWindow);
  wpos_ = kWindow;
  buf_ = std::move(grown);
  cap_ = size;
  return true;
}

bool Inflater::copy_from(const Inflater& other) {
  if (this == &other) return true;
  // A copy that is only kept to be copied back needs only the window.
  if (other.buf_ && !allocate(kWindow)) {
    reset();
    return false;
  }
  if (other.buf_) {
    const size_t h = other.total_ < kWindow ? static_cast<size_t>(other.total_) : kWindow;
    std::memcpy(buf_.get() + kWindow - h, other.buf_.get() + other.wpos_ - h, h);
  }
  wpos_ = kWindow;
  total_ = other.total_;
  mode_ = other.mode_;
  last_ = other.last_;
  fixed_ = other.fixed_;
  bits_ = other.bits_;
  hold_ = other.hold_;
  length_ = other.length_;
  offset_ = other.offset_;
  extra_ = other.extra_;
  nlen_ = other.nlen_;
  ndist_ = other.ndist_;
  ncode_ = other.ncode_;
  have_ = other.have_;
  msg_ = other.msg_;
  std::memcpy(lens_, other.lens_, sizeof lens_);
  std::memcpy(codelen_, other.codelen_, sizeof codelen_);
  if (!other.fixed_ && other.mode_ >= kLen) {  // the tables of a dynamic block in progress
    std::memcpy(tables_, other.tables_, sizeof tables_);
  }
  return true;
}

Inflater::Result Inflater::inflate(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len, size_t* consumed,
                                   size_t* produced) {
  *consumed = 0;
  *produced = 0;
  if (mode_ == kBad) return Result::kError;
  if (mode_ == kDone) return Result::kStreamEnd;
  if (!allocate(kBufSize)) return Result::kNoMemory;
  const uint8_t* p = in;
  const uint8_t* const end = in + in_len;
  for (;;) {
    size_t want = out_len - *produced;
    if (want > kArea) want = kArea;
    if (kWindow + kArea - wpos_ < want) {  // the window to the start
      std::memmove(buf_.get(), buf_.get() + wpos_ - kWindow, kWindow);
      wpos_ = kWindow;
    }
    size_t room = kWindow + kArea - wpos_;
    if (room > out_len - *produced) room = out_len - *produced;
    const size_t start = wpos_;
    const Stop stop = decode(p, end, room);
    const size_t n = wpos_ - start;
    std::memcpy(out + *produced, buf_.get() + start, n);
    *produced += n;
    // A full area with room left in the caller's output goes on, as
    // zlib's inflate goes on in one call.
    if (stop == kFull && *produced < out_len) continue;
    *consumed = static_cast<size_t>(p - in);
    return stop == kEnd ? Result::kStreamEnd : stop == kFail ? Result::kError : Result::kOk;
  }
}

// Decodes from `in` into the buffer at wpos_, at most `room` bytes, as zlib's
// inflate() does: until the input runs out inside an item (kNeedInput), the
// room is used up where an item is to be written (kFull), the stream ends
// or an error is found.
Inflater::Stop Inflater::decode(const uint8_t*& in_ref, const uint8_t* in_end, size_t room) {
  // Locals, which the output's byte stores cannot be taken to change.
  const uint8_t* in = in_ref;
  uint8_t* const base = buf_.get();
  uint8_t* const out_start = base + wpos_;
  uint8_t* const out_limit = out_start + room;
  uint8_t* out = out_start;
  uint64_t hold = hold_;
  unsigned bits = bits_;
  const FixedTables& fixed = fixed_tables();
  Stop stop;

#define VELM_PULL_BYTE()                   \
  do {                                     \
    if (in == in_end) goto need_input;     \
    hold |= static_cast<uint64_t>(*in++) << bits; \
    bits += 8;                             \
  } while (0)
#define VELM_NEED_BITS(n)                  \
  do {                                     \
    while (bits < static_cast<unsigned>(n)) VELM_PULL_BYTE(); \
  } while (0)
#define VELM_DROP_BITS(n)                  \
  do {                                     \
    hold >>= (n);                          \
    bits -= (n);                           \
  } while (0)

  for (;;) {
    switch (mode_) {
      case kType: {
        if (last_) {  // the end of the stream: the rest of the byte is dropped
          VELM_DROP_BITS(bits & 7);
          mode_ = kDone;
          break;
        }
        VELM_NEED_BITS(3);
        last_ = hold & 1;
        VELM_DROP_BITS(1);
        switch (hold & 3) {
          case 0:
            mode_ = kStored;
            break;
          case 1:
            fixed_ = true;
            mode_ = kLen;
            break;
          case 2:
            mode_ = kTable;
            break;
          default:
            msg_ = "invalid block type";
            mode_ = kBad;
        }
        VELM_DROP_BITS(2);
        break;
      }
      case kStored: {
        VELM_DROP_BITS(bits & 7);
        VELM_NEED_BITS(32);
        if ((hold & 0xffff) != ((hold >> 16) ^ 0xffff)) {
          msg_ = "invalid stored block lengths";
          mode_ = kBad;
          break;
        }
        length_ = static_cast<unsigned>(hold & 0xffff);
        hold = 0;
        bits = 0;
        mode_ = kCopy;
        [[fallthrough]];
      }
      case kCopy: {
        if (length_ == 0) {
          mode_ = kType;
          break;
        }
        size_t copy = length_;
        if (copy > static_cast<size_t>(in_end - in)) copy = static_cast<size_t>(in_end - in);
        if (copy > static_cast<size_t>(out_limit - out)) copy = static_cast<size_t>(out_limit - out);
        if (copy == 0) {
          if (out == out_limit) goto full;
          goto need_input;
        }
        std::memcpy(out, in, copy);
        in += copy;
        out += copy;
        length_ -= static_cast<unsigned>(copy);
        break;
      }
      case kTable: {
        VELM_NEED_BITS(14);
        nlen_ = static_cast<unsigned>(hold & 31) + 257;
        VELM_DROP_BITS(5);
        ndist_ = static_cast<unsigned>(hold & 31) + 1;
        VELM_DROP_BITS(5);
        ncode_ = static_cast<unsigned>(hold & 15) + 4;
        VELM_DROP_BITS(4);
        if (nlen_ > 286 || ndist_ > 30) {
          msg_ = "too many length or distance symbols";
          mode_ = kBad;
          break;
        }
        have_ = 0;
        mode_ = kLenLens;
        [[fallthrough]];
      }
      case kLenLens: {
        while (have_ < ncode_) {
          VELM_NEED_BITS(3);
          lens_[kOrder[have_++]] = static_cast<uint16_t>(hold & 7);
          VELM_DROP_BITS(3);
        }
        while (have_ < 19) lens_[kOrder[have_++]] = 0;
        if (!build_code_length_table(lens_, codelen_)) {
          msg_ = "invalid code lengths set";
          mode_ = kBad;
          break;
        }
        have_ = 0;
        mode_ = kCodeLens;
        [[fallthrough]];
      }
      case kCodeLens: {
        while (have_ < nlen_ + ndist_) {
          unsigned e;
          for (;;) {
            e = codelen_[hold & ((1u << kCodeLenRoot) - 1)];
            if ((e >> 8) <= bits) break;
            VELM_PULL_BYTE();
          }
          const unsigned sym = e & 0xff, len = e >> 8;
          if (sym < 16) {
            VELM_DROP_BITS(len);
            lens_[have_++] = static_cast<uint16_t>(sym);
            continue;
          }
          unsigned value, copy;
          if (sym == 16) {
            VELM_NEED_BITS(len + 2);
            VELM_DROP_BITS(len);
            if (have_ == 0) {
              msg_ = "invalid bit length repeat";
              mode_ = kBad;
              break;
            }
            value = lens_[have_ - 1];
            copy = 3 + static_cast<unsigned>(hold & 3);
            VELM_DROP_BITS(2);
          } else if (sym == 17) {
            VELM_NEED_BITS(len + 3);
            VELM_DROP_BITS(len);
            value = 0;
            copy = 3 + static_cast<unsigned>(hold & 7);
            VELM_DROP_BITS(3);
          } else {
            VELM_NEED_BITS(len + 7);
            VELM_DROP_BITS(len);
            value = 0;
            copy = 11 + static_cast<unsigned>(hold & 127);
            VELM_DROP_BITS(7);
          }
          if (have_ + copy > nlen_ + ndist_) {
            msg_ = "invalid bit length repeat";
            mode_ = kBad;
            break;
          }
          while (copy--) lens_[have_++] = static_cast<uint16_t>(value);
        }
        if (mode_ == kBad) break;
        if (lens_[256] == 0) {
          msg_ = "invalid code -- missing end-of-block";
          mode_ = kBad;
          break;
        }
        if (!build_table(lens_, nlen_, false, kLitRoot, tables_)) {
          msg_ = "invalid literal/lengths set";
          mode_ = kBad;
          break;
        }
        if (!build_table(lens_ + nlen_, ndist_, true, kDistRoot, tables_ + kLitSize)) {
          msg_ = "invalid distances set";
          mode_ = kBad;
          break;
        }
        fixed_ = false;
        mode_ = kLen;
        [[fallthrough]];
      }
      case kLen: {
        const Entry* const lt = fixed_ ? fixed.tables : tables_;
        if (static_cast<size_t>(in_end - in) >= kFastIn + 8 && static_cast<size_t>(out_limit - out) >= kFastOut) {
          // The fast loop. Items whose bits are all in the buffer and whose
          // output fits: what the steps below would decode too.
          FastState st{in, out, hold, bits};
          // A distance reaches no further back than the stream's start:
          // the output so far is out - origin (in 64-bit unsigned arithmetic,
          // which holds whatever the address and however long the stream).
          const FastEnd end = run_fast_loop(lt, st, in_end - kFastIn, out_limit - kFastOut,
                                            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(out_start)) - total_);
          in = st.in;
          out = st.out;
          hold = st.hold;
          bits = st.bits;
          if (end == FastEnd::kEndOfBlock) {
            mode_ = kType;
          } else if (end != FastEnd::kBounds) {
            msg_ = end == FastEnd::kInvalidCode       ? "invalid literal/length code"
                   : end == FastEnd::kInvalidDistance ? "invalid distance code"
                                                      : "invalid distance too far back";
            mode_ = kBad;
          }
          const Entry* const dt = lt + kLitSize;
          const uint8_t* const in_safe = in_end - kFastIn;
          // The last stretch of the room: an item is decoded here only when
          // it fits; the one that does not is left to the steps below
          // (nothing of it is consumed here).
          while (mode_ == kLen && in <= in_safe && out < out_limit) {
            hold |= load64(in) << bits;
            in += (63 - bits) >> 3;
            bits |= 56;
            Entry e = lt[hold & kLitMask];
            if (e & kSubTable) e = lt[sub_index(e, hold >> kLitRoot)];
            if (e & (kLiteral | kPair)) {  // (the first literal alone)
              *out++ = static_cast<uint8_t>(value_of(e));
              VELM_DROP_BITS(code_bits_of(e));
              continue;
            }
            if (e & kSpecial) break;  // the steps below take it
            const unsigned length = length_of(e) + extra_of(e, hold);
            if (length > static_cast<size_t>(out_limit - out)) break;
            const uint64_t h = hold >> drop_of(e);
            Entry d = dt[h & kDistMask];
            if (d & kSubTable) d = dt[sub_index(d, h >> kDistRoot)];
            if (d & kSpecial) break;
            const unsigned dist = value_of(d) + extra_of(d, h);
            if (dist > total_ + static_cast<uint64_t>(out - out_start)) break;
            VELM_DROP_BITS(drop_of(e) + drop_of(d));
            copy_match(out, dist, length);
            out += length;
          }
          // Every whole byte taken but not used goes back.
          in -= bits >> 3;
          bits &= 7;
          hold &= (static_cast<uint64_t>(1) << bits) - 1;
          break;
        }
        Entry e;
        for (;;) {
          e = lt[hold & kLitMask];
          if (e & kSubTable) e = lt[sub_index(e, hold >> kLitRoot)];
          if (code_bits_of(e) <= bits) break;
          VELM_PULL_BYTE();
        }
        VELM_DROP_BITS(code_bits_of(e));
        if (e & (kLiteral | kPair)) {  // (the first literal alone)
          length_ = value_of(e) & 0xff;
          mode_ = kLit;
        } else if (e & kEndOfBlock) {
          mode_ = kType;
        } else if (e & kSpecial) {
          msg_ = "invalid literal/length code";
          mode_ = kBad;
        } else {
          length_ = length_of(e);
          extra_ = drop_of(e) - code_bits_of(e);
          mode_ = kLenExt;
        }
        break;
      }
      case kLenExt: {
        if (extra_) {
          VELM_NEED_BITS(extra_);
          length_ += static_cast<unsigned>(hold & ((1u << extra_) - 1));
          VELM_DROP_BITS(extra_);
        }
        mode_ = kDist;
        [[fallthrough]];
      }
      case kDist: {
        const Entry* const dt = (fixed_ ? fixed.tables : tables_) + kLitSize;
        Entry e;
        for (;;) {
          e = dt[hold & kDistMask];
          if (e & kSubTable) e = dt[sub_index(e, hold >> kDistRoot)];
          if (code_bits_of(e) <= bits) break;
          VELM_PULL_BYTE();
        }
        VELM_DROP_BITS(code_bits_of(e));
        if (e & kSpecial) {
          msg_ = "invalid distance code";
          mode_ = kBad;
          break;
        }
        offset_ = value_of(e);
        extra_ = drop_of(e) - code_bits_of(e);
        mode_ = kDistExt;
        [[fallthrough]];
      }
      case kDistExt: {
        if (extra_) {
          VELM_NEED_BITS(extra_);
          offset_ += static_cast<unsigned>(hold & ((1u << extra_) - 1));
          VELM_DROP_BITS(extra_);
        }
        mode_ = kMatch;
        [[fallthrough]];
      }
      case kMatch: {
        if (out == out_limit) goto full;
        if (offset_ > total_ + static_cast<uint64_t>(out - out_start)) {
          msg_ = "invalid distance too far back";
          mode_ = kBad;
          break;
        }
        size_t copy = length_;
        if (copy > static_cast<size_t>(out_limit - out)) copy = static_cast<size_t>(out_limit - out);
        length_ -= static_cast<unsigned>(copy);
        const uint8_t* from = out - offset_;
        while (copy--) *out++ = *from++;
        if (length_ == 0) mode_ = kLen;
        break;
      }
      case kLit: {
        if (out == out_limit) goto full;
        *out++ = static_cast<uint8_t>(length_);
        mode_ = kLen;
        break;
      }
      case kDone:
        stop = kEnd;
        goto leave;
      case kBad:
        stop = kFail;
        goto leave;
    }
  }

#undef VELM_PULL_BYTE
#undef VELM_NEED_BITS
#undef VELM_DROP_BITS

need_input:
  stop = kNeedInput;
  goto leave;
full:
  stop = kFull;
leave:
  in_ref = in;
  hold_ = hold;
  bits_ = bits;
  total_ += static_cast<uint64_t>(out - out_start);
  wpos_ = static_cast<size_t>(out - base);
  return stop;
}

}  // namespace velm
