// A bounded cache of object keys for the JSON scanner. The records of one
// content repeat the same few keys in the same order, so the str made for a
// key the first time (its hash already computed) is handed out again
// whenever the same bytes come back, and each cached key remembers the key
// that followed it last time, which is tried first, by a plain byte compare.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "common/ref.h"

namespace velm {

class JsonKeyCache {
 public:
  // Keys longer than this many bytes are not cached.
  static constexpr size_t kMaxLen = 64;
  // Slot numbers: kSlots cache entries, then one start entry per nesting
  // level (holding no key) that remembers the first key of the last object
  // met at that level.
  static constexpr int32_t kSlots = 1024;
  static constexpr int32_t kStartSlots = 16;
  static constexpr int32_t kNone = -1;

  JsonKeyCache() = default;
  JsonKeyCache(const JsonKeyCache&) = delete;
  JsonKeyCache& operator=(const JsonKeyCache&) = delete;

  static int32_t start_slot(int depth) { return kSlots + (depth & (kStartSlots - 1)); }

  static uint64_t hash_bytes(const char* s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      s += 8;
      n -= 8;
    }
    if (n) {
      uint64_t w = 0;
      std::memcpy(&w, s, n);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    }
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

  // The key that followed the key in `slot` (or began the object, for a
  // start slot) last time, if its bytes and a closing quote stand at s:
  // returns its slot, else kNone. [s, end) is the text after the opening
  // quote.
  int32_t predict(int32_t slot, const char* s, const char* end) const {
    if (slot == kNone || !hot_) return kNone;
    const int32_t next = hot_[slot].next;
    if (next == kNone) return kNone;
    const Hot& e = hot_[next];
    if (static_cast<size_t>(end - s) <= e.len || s[e.len] != '"' || !same_bytes(s, e.data, e.len)) return kNone;
    return next;
  }

  // The slot of the cached key whose UTF-8 form is exactly [s, s + n), or
  // kNone. `h` is hash_bytes(s, n).
  int32_t find(const char* s, size_t n, uint64_t h) const {
    if (!hot_) return kNone;
    const int32_t i = static_cast<int32_t>(h & (kSlots - 1));
    const Hot& e = hot_[i];
    if (e.str && cold_[i].hash == h && e.len == n && same_bytes(e.data, s, n)) return i;
    return kNone;
  }

  // Caches `str` (borrowed; the cache takes its own reference) as the key
  // for the bytes [s, s + n) that hash to `h`, replacing whatever held its
  // slot; `str` is the exact str those UTF-8 bytes decode to. Computes the
  // str's hash. Returns the slot, or kNone with an exception set.
  int32_t insert(PyObject* str, const char* s, size_t n, uint64_t h) {
    if (!hot_) {
      hot_.reset(new (std::nothrow) Hot[kSlots + kStartSlots]);
      cold_.reset(new (std::nothrow) Cold[kSlots + kStartSlots]);
      if (!hot_ || !cold_) {
        hot_.reset();
        cold_.reset();
        PyErr_NoMemory();
        return kNone;
      }
    }
    if (PyObject_Hash(str) == -1) return kNone;
    const int32_t i = static_cast<int32_t>(h & (kSlots - 1));
    std::unique_ptr<char[]> copy;
    const char* data;
    if (PyUnicode_IS_ASCII(str)) {
      // The characters of an ASCII str are its UTF-8 bytes.
      data = static_cast<const char*>(PyUnicode_DATA(str));
    } else {
      copy.reset(new (std::nothrow) char[n ? n : 1]);
      if (!copy) {
        PyErr_NoMemory();
        return kNone;
      }
      std::memcpy(copy.get(), s, n);
      data = copy.get();
    }
    Hot& e = hot_[i];
    Cold& c = cold_[i];
    e.str = str;
    e.data = data;
    e.len = static_cast<uint32_t>(n);
    e.next = kNone;
    c.hash = h;
    c.members = 0;
    c.copy = std::move(copy);
    c.str = Ref::borrow(str);
    return i;
  }

  PyObject* str(int32_t slot) const { return hot_[slot].str; }
  size_t length(int32_t slot) const { return hot_[slot].len; }

  // Remembers that `next` followed `slot`.
  void link(int32_t slot, int32_t next) {
    if (slot != kNone && hot_) hot_[slot].next = next;
  }

  // The number of members of the last object whose first key was in `slot`.
  uint32_t members(int32_t slot) const { return slot == kNone || !cold_ ? 0 : cold_[slot].members; }
  void set_members(int32_t slot, size_t n) {
    if (slot != kNone && cold_) cold_[slot].members = n < 255 ? static_cast<uint32_t>(n) : 255;
  }

 private:
  // What the prediction of the next key reads, kept small.
  struct Hot {
    const char* data = nullptr;  // the UTF-8 bytes of str
    PyObject* str = nullptr;     // owned through Cold::str
    uint32_t len = 0;
    int32_t next = kNone;
  };
  struct Cold {
    uint64_t hash = 0;
    uint32_t members = 0;
    Ref str;
    std::unique_ptr<char[]> copy;  // holds data when str is not ASCII
  };
  std::unique_ptr<Hot[]> hot_;
  std::unique_ptr<Cold[]> cold_;
};

}  // namespace velm
