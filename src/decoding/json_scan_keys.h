// A bounded cache of object keys for the JSON scanner. The records of one
// content repeat the same few keys in the same order, so the str made for a
// key the first time (its hash already computed) is handed out again
// whenever the same bytes come back.
//
// Each cached key remembers which key followed it last time and which key
// began the last object that was its value (directly or as an item of an
// array), so that the scanner can try those first with a plain byte
// compare. Entries are handed out in the order keys are first met, so the
// keys of one record sit close together in memory.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/ref.h"

namespace velm {

class JsonKeyCache {
 public:
  // Keys longer than this many bytes are not cached.
  static constexpr size_t kMaxLen = 64;
  // Entries at first, and at most: a content whose keys do not fit in the
  // first size (one with many different keys) gets the larger one.
  static constexpr int32_t kFirstSlots = 1024;
  static constexpr int32_t kMaxSlots = 4096;
  static constexpr int32_t kNone = -1;

  JsonKeyCache() {
    for (auto& s : start_) s = kNone;
  }
  JsonKeyCache(const JsonKeyCache&) = delete;
  JsonKeyCache& operator=(const JsonKeyCache&) = delete;

  // Where the first key of an object with no enclosing key (at this
  // nesting depth) is remembered.
  int32_t* start_link(int depth) { return &start_[depth & (kStartLinks - 1)]; }
  // Where the key after the key in `slot` is remembered.
  int32_t* next_link(int32_t slot) { return &hot_[slot].next; }
  // Where the first key of an object that is the value of the key in
  // `slot` is remembered.
  int32_t* child_link(int32_t slot) { return &hot_[slot].child; }

  // Mixes every byte of [s, s + n) and n itself. The bytes after the last
  // whole word are read as one word that ends at s + n (overlapping the
  // word before it), or, for a key shorter than a word, with fixed-size
  // loads: a copy of a variable number of bytes into a word would cost a
  // store-forwarding stall on every key.
  static uint64_t hash_bytes(const char* s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    const char* const e = s + n;
    uint64_t w;
    if (n >= 8) {
      while (e - s > 8) {
        std::memcpy(&w, s, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        s += 8;
      }
      std::memcpy(&w, e - 8, 8);
    } else if (n >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, s, 4);
      std::memcpy(&hi, e - 4, 4);
      w = lo | (static_cast<uint64_t>(hi) << 32);
    } else if (n) {
      const auto* u = reinterpret_cast<const unsigned char*>(s);
      w = u[0] | (static_cast<uint64_t>(u[n / 2]) << 8) | (static_cast<uint64_t>(u[n - 1]) << 16);
    } else {
      return h ^ (h >> 29);
    }
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 29);
  }

  // Whether [a, a + n) and [b, b + n) hold the same bytes.
  static bool same_bytes(const char* a, const char* b, size_t n) {
    if (n >= 8 && n <= 16) {
      uint64_t a0, a1, b0, b1;
      std::memcpy(&a0, a, 8);
      std::memcpy(&b0, b, 8);
      std::memcpy(&a1, a + n - 8, 8);
      std::memcpy(&b1, b + n - 8, 8);
      return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4 && n < 8) {
      uint32_t a0, a1, b0, b1;
      std::memcpy(&a0, a, 4);
      std::memcpy(&b0, b, 4);
      std::memcpy(&a1, a + n - 4, 4);
      std::memcpy(&b1, b + n - 4, 4);
      return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n < 4) {
      for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
      return true;
    }
    return std::memcmp(a, b, n) == 0;
  }

  // The key remembered at `link`, if its bytes and a closing quote stand at
  // s: returns its slot, else kNone. [s, end) is the text after the opening
  // quote.
  int32_t predict(const int32_t* link, const char* s, const char* end) const {
    const int32_t slot = *link;
    if (slot == kNone) return kNone;
    const Hot& e = hot_[slot];
#ifdef __SSE2__
    // A short key and its closing quote, in one compare of 16 bytes.
    if (e.len < 16 && end - s >= 16) {
      const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128i want = _mm_load_si128(reinterpret_cast<const __m128i*>(e.text));
      const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(text, want)));
      const unsigned need = (2u << e.len) - 1;
      return (same & need) == need ? slot : kNone;
    }
#endif
    if (static_cast<size_t>(end - s) <= e.len || s[e.len] != '"' || !same_bytes(s, e.data, e.len)) return kNone;
    return slot;
  }

  // The slot of the cached key whose UTF-8 form is exactly [s, s + n), or
  // kNone. `h` is hash_bytes(s, n). Reads the entry's own line only.
  int32_t find(const char* s, size_t n, uint64_t h) const {
    if (!hot_) return kNone;
    const int32_t slot = index_[h & index_mask()];
    if (slot == kNone) return kNone;
    const Hot& e = hot_[slot];
    if (e.len == n && same_bytes(e.data, s, n)) return slot;
    return kNone;
  }

  // Caches `str` (borrowed; the cache takes its own reference) as the key
  // for the bytes [s, s + n) that hash to `h`, replacing the key that held
  // the same index position (or, when every slot is taken, the oldest one);
  // `str` is the exact str those UTF-8 bytes decode to. Computes the str's
  // hash. Returns the slot, or kNone with an exception set.
  int32_t insert(PyObject* str, const char* s, size_t n, uint64_t h) {
    if (!hot_) resize(kFirstSlots);
    if (PyObject_Hash(str) == -1) return kNone;
    std::unique_ptr<char[]> copy;
    const char* data;
    if (n <= sizeof(Hot::text)) {
      data = nullptr;  // the entry's own text, set below
    } else if (PyUnicode_IS_ASCII(str)) {
      // The characters of an ASCII str are its UTF-8 bytes.
      data = static_cast<const char*>(PyUnicode_DATA(str));
    } else {
      copy.reset(new char[n]);
      std::memcpy(copy.get(), s, n);
      data = copy.get();
    }
    // A key that takes the place of another, when at least half the
    // entries are in use, asks for the larger cache.
    if ((index_[h & index_mask()] != kNone || used_ == slots_) && used_ >= slots_ / 2) grow_ = true;
    int32_t& at = index_[h & index_mask()];
    int32_t slot;
    if (at != kNone) {
      slot = at;
    } else if (used_ < slots_) {
      slot = used_++;
    } else {
      slot = victim_;
      victim_ = (victim_ + 1) % slots_;
      int32_t& old = index_[cold_[slot].hash & index_mask()];
      if (old == slot) old = kNone;
    }
    at = slot;
    Hot& e = hot_[slot];
    Cold& c = cold_[slot];
    if (!data) {
      std::memset(e.text, 0, sizeof e.text);
      std::memcpy(e.text, s, n);
      if (n < sizeof e.text) e.text[n] = '"';  // for the compare that takes in the closing quote
      data = e.text;
    }
    size_t cont = 0;
    for (size_t i = 0; i < n; ++i) cont += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    e.data = data;
    e.str = str;
    e.len = static_cast<uint32_t>(n);
    e.cont = static_cast<uint32_t>(cont);
    e.next = kNone;
    e.child = kNone;
    c.hash = h;
    c.copy = std::move(copy);
    c.str = Ref::borrow(str);
    return slot;
  }

  // Grows the cache when it has been asked to. Links point into the
  // entries, so this is only called while no link is held: between two
  // texts. Without the memory for it the cache stays as it is.
  void grow_if_asked() {
    if (!grow_ || slots_ >= kMaxSlots) return;
    grow_ = false;
    try {
      resize(kMaxSlots);  // allocates everything before it changes anything
    } catch (const std::bad_alloc&) {
    }
  }

  PyObject* str(int32_t slot) const { return hot_[slot].str; }
  // How many slots there are now (slots are below this).
  int32_t slots() const { return slots_; }
  size_t length(int32_t slot) const { return hot_[slot].len; }
  // Bytes of the key's UTF-8 form that continue a multi-byte character.
  size_t continuation_bytes(int32_t slot) const { return hot_[slot].cont; }

 private:
  static constexpr int32_t kStartLinks = 16;
  // Index positions per entry.
  static constexpr int32_t kIndexPerSlot = 2;

  int32_t index_mask() const { return slots_ * kIndexPerSlot - 1; }

  // Makes room for `slots` entries, keeping the entries so far in their
  // slots (links name slots) and indexing them again. An entry whose index
  // position another one takes stays reachable through links only, until
  // its slot is reused.
  void resize(int32_t slots) {
    auto hot = std::make_unique<Hot[]>(slots);
    auto cold = std::make_unique<Cold[]>(slots);
    auto index = std::make_unique<int32_t[]>(slots * kIndexPerSlot);
    for (int32_t i = 0; i < slots * kIndexPerSlot; ++i) index[i] = kNone;
    for (int32_t i = 0; i < used_; ++i) {
      hot[i] = hot_[i];
      if (hot_[i].data == hot_[i].text) hot[i].data = hot[i].text;
      cold[i].hash = cold_[i].hash;
      cold[i].str = std::move(cold_[i].str);
      cold[i].copy = std::move(cold_[i].copy);
      index[cold[i].hash & (slots * kIndexPerSlot - 1)] = i;
    }
    hot_ = std::move(hot);
    cold_ = std::move(cold);
    index_ = std::move(index);
    slots_ = slots;
    victim_ = 0;
  }

  // What matching a key reads: one cache line.
  struct alignas(64) Hot {
    char text[32];               // the key's bytes and its closing quote, when they fit
    const char* data = nullptr;  // the key's bytes
    PyObject* str = nullptr;     // owned through Cold::str
    uint32_t len = 0;
    uint32_t cont = 0;
    int32_t next = kNone;
    int32_t child = kNone;
  };
  struct Cold {
    uint64_t hash = 0;
    Ref str;
    std::unique_ptr<char[]> copy;  // holds data when str is long and not ASCII
  };
  std::unique_ptr<Hot[]> hot_;
  std::unique_ptr<Cold[]> cold_;
  std::unique_ptr<int32_t[]> index_;  // slot by hash
  int32_t slots_ = 0;
  bool grow_ = false;
  int32_t used_ = 0;
  int32_t victim_ = 0;
  int32_t start_[kStartLinks];
};

}  // namespace velm
