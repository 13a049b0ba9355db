// A bounded cache of object keys for the JSON scanner: records of one
// content repeat the same few keys, so the str object made for a key the
// first time (with its hash already computed) is handed out again whenever
// the same bytes come back.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/ref.h"

namespace velm {

class JsonKeyCache {
 public:
  // Keys longer than this many bytes are not cached.
  static constexpr size_t kMaxLen = 64;

  JsonKeyCache() = default;
  JsonKeyCache(const JsonKeyCache&) = delete;
  JsonKeyCache& operator=(const JsonKeyCache&) = delete;

  static uint64_t hash_bytes(const char* s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, s, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
      s += 8;
      n -= 8;
    }
    if (n) {
      uint64_t w = 0;
      std::memcpy(&w, s, n);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return h;
  }

  // Returns a borrowed reference to the cached str whose UTF-8 form is
  // exactly [s, s + n), or null when it is not cached. `h` is hash_bytes(s, n).
  PyObject* find(const char* s, size_t n, uint64_t h) const {
    if (!slots_) return nullptr;
    const Slot& e = slots_[h & kMask];
    if (e.hash == h && e.len == n && e.str && std::memcmp(e.data, s, n) == 0) return e.str.get();
    return nullptr;
  }

  // Caches `str` (borrowed; the cache takes its own reference) as the key
  // for the bytes [s, s + n) that hash to `h`, replacing whatever held its
  // slot; `str` is the exact str those UTF-8 bytes decode to. Computes the
  // str's hash. Returns 0, or -1 with an exception set.
  int insert(PyObject* str, const char* s, size_t n, uint64_t h) {
    if (!slots_) {
      slots_.reset(new (std::nothrow) Slot[kSlots]);
      if (!slots_) {
        PyErr_NoMemory();
        return -1;
      }
    }
    if (PyObject_Hash(str) == -1) return -1;
    Slot& e = slots_[h & kMask];
    if (PyUnicode_IS_ASCII(str)) {
      // The characters of an ASCII str are its UTF-8 bytes.
      e.copy.reset();
      e.data = static_cast<const char*>(PyUnicode_DATA(str));
    } else {
      e.copy.reset(new (std::nothrow) char[n ? n : 1]);
      if (!e.copy) {
        e.str.reset();
        PyErr_NoMemory();
        return -1;
      }
      std::memcpy(e.copy.get(), s, n);
      e.data = e.copy.get();
    }
    e.str = Ref::borrow(str);
    e.len = n;
    e.hash = h;
    return 0;
  }

 private:
  static constexpr size_t kSlots = 2048;
  static constexpr size_t kMask = kSlots - 1;
  struct Slot {
    uint64_t hash = 0;
    const char* data = nullptr;  // the UTF-8 bytes of str
    size_t len = 0;
    Ref str;
    std::unique_ptr<char[]> copy;  // holds data when str is not ASCII
  };
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace velm
