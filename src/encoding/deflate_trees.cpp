// The block writer of the compressor: Huffman trees built the way zlib
// builds them (its heap order and tie-breaks, its repair of codes longer
// than 15 bits), the choice of a stored, fixed or dynamic block, and the
// bits, least significant first.
#include <cstring>
#include <mutex>

#include "encoding/deflate_internal.h"

namespace velm {
namespace deflate_detail {

uint8_t g_length_code[256];
uint8_t g_dist_code[512];

namespace {

constexpr int kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr int kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
constexpr uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr int kMaxBLBits = 7;
constexpr int kRep3_6 = 16;
constexpr int kRepZ3_10 = 17;
constexpr int kRepZ11_138 = 18;
constexpr int kStoredBlock = 0;
constexpr int kStaticTrees = 1;
constexpr int kDynTrees = 2;

TreeNode g_static_ltree[kLCodes + 2];
TreeNode g_static_dtree[kDCodes];
int g_base_length[kLengthCodes];
int g_base_dist[kDCodes];

const StaticTree kStaticL = {g_static_ltree, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits};
const StaticTree kStaticD = {g_static_dtree, kExtraDBits, 0, kDCodes, kMaxBits};
const StaticTree kStaticBL = {nullptr, kExtraBLBits, 0, kBLCodes, kMaxBLBits};

unsigned reverse_bits(unsigned code, int len) {
  unsigned res = 0;
  do {
    res |= code & 1;
    code >>= 1;
    res <<= 1;
  } while (--len > 0);
  return res >> 1;
}

// Canonical codes from the bit lengths, codes of equal length in symbol order.
void gen_codes(TreeNode* tree, int max_code, const uint16_t* bl_count) {
  uint16_t next_code[kMaxBits + 1];
  unsigned code = 0;
  for (int bits = 1; bits <= kMaxBits; bits++) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = static_cast<uint16_t>(code);
  }
  for (int n = 0; n <= max_code; n++) {
    int len = tree[n].dl;
    if (len == 0) continue;
    tree[n].fc = static_cast<uint16_t>(reverse_bits(next_code[len]++, len));
  }
}

void static_init() {
  int length = 0;
  int code;
  for (code = 0; code < kLengthCodes - 1; code++) {
    g_base_length[code] = length;
    for (int n = 0; n < (1 << kExtraLBits[code]); n++) g_length_code[length++] = static_cast<uint8_t>(code);
  }
  // A match of 258 has two codes (284 with 5 extra bits, and 285): 285 is used.
  g_length_code[length - 1] = static_cast<uint8_t>(code);
  int dist = 0;
  for (code = 0; code < 16; code++) {
    g_base_dist[code] = dist;
    for (int n = 0; n < (1 << kExtraDBits[code]); n++) g_dist_code[dist++] = static_cast<uint8_t>(code);
  }
  dist >>= 7;
  for (; code < kDCodes; code++) {
    g_base_dist[code] = dist << 7;
    for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); n++) g_dist_code[256 + dist++] = static_cast<uint8_t>(code);
  }
  uint16_t bl_count[kMaxBits + 1] = {};
  int n = 0;
  while (n <= 143) g_static_ltree[n++].dl = 8, bl_count[8]++;
  while (n <= 255) g_static_ltree[n++].dl = 9, bl_count[9]++;
  while (n <= 279) g_static_ltree[n++].dl = 7, bl_count[7]++;
  while (n <= 287) g_static_ltree[n++].dl = 8, bl_count[8]++;
  gen_codes(g_static_ltree, kLCodes + 1, bl_count);
  for (n = 0; n < kDCodes; n++) {
    g_static_dtree[n].dl = 5;
    g_static_dtree[n].fc = static_cast<uint16_t>(reverse_bits(static_cast<unsigned>(n), 5));
  }
}

// ---- bits ---------------------------------------------------------------------

inline void put_byte(Deflater* s, unsigned char c) { s->out[s->out_size++] = c; }

inline void send_bits(Deflater* s, unsigned value, int length) {
  s->bit_buf |= static_cast<uint64_t>(value) << s->bit_count;
  s->bit_count += length;
  if (s->bit_count >= 32) {
    uint32_t v = static_cast<uint32_t>(s->bit_buf);
    unsigned char* p = s->out + s->out_size;
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
    s->out_size += 4;
    s->bit_buf >>= 32;
    s->bit_count -= 32;
  }
}

inline void send_code(Deflater* s, int c, const TreeNode* tree) { send_bits(s, tree[c].fc, tree[c].dl); }

// Whole bytes out; fewer than 8 bits stay.
void bits_flush(Deflater* s) {
  while (s->bit_count >= 8) {
    put_byte(s, static_cast<unsigned char>(s->bit_buf));
    s->bit_buf >>= 8;
    s->bit_count -= 8;
  }
}

// Up to the next byte boundary, with zero bits.
void bits_windup(Deflater* s) {
  bits_flush(s);
  if (s->bit_count > 0) put_byte(s, static_cast<unsigned char>(s->bit_buf));
  s->bit_buf = 0;
  s->bit_count = 0;
}

// ---- trees --------------------------------------------------------------------

constexpr int kSmallest = 1;

inline bool smaller(const TreeNode* tree, int n, int m, const uint8_t* depth) {
  return tree[n].fc < tree[m].fc || (tree[n].fc == tree[m].fc && depth[n] <= depth[m]);
}

void pqdownheap(Deflater* s, const TreeNode* tree, int k) {
  int v = s->heap[k];
  int j = k << 1;
  while (j <= s->heap_len) {
    if (j < s->heap_len && smaller(tree, s->heap[j + 1], s->heap[j], s->depth)) j++;
    if (smaller(tree, v, s->heap[j], s->depth)) break;
    s->heap[k] = s->heap[j];
    k = j;
    j <<= 1;
  }
  s->heap[k] = v;
}

// Bit lengths from the tree, limited to the tree's maximum: codes that came
// out too long are moved up beside a shorter leaf, and the lengths given
// again in order of frequency.
void gen_bitlen(Deflater* s, TreeDesc* desc) {
  TreeNode* tree = desc->dyn_tree;
  const int max_code = desc->max_code;
  const TreeNode* stree = desc->stat->tree;
  const int* extra = desc->stat->extra_bits;
  const int base = desc->stat->extra_base;
  const int max_length = desc->stat->max_length;
  int overflow = 0;
  for (int bits = 0; bits <= kMaxBits; bits++) s->bl_count[bits] = 0;

  tree[s->heap[s->heap_max]].dl = 0;  // the root
  int h;
  for (h = s->heap_max + 1; h < kHeapSize; h++) {
    int n = s->heap[h];
    int bits = tree[tree[n].dl].dl + 1;
    if (bits > max_length) bits = max_length, overflow++;
    tree[n].dl = static_cast<uint16_t>(bits);
    if (n > max_code) continue;  // not a leaf
    s->bl_count[bits]++;
    int xbits = n >= base ? extra[n - base] : 0;
    unsigned f = tree[n].fc;
    s->opt_len += static_cast<unsigned long>(f) * static_cast<unsigned>(bits + xbits);
    if (stree) s->static_len += static_cast<unsigned long>(f) * static_cast<unsigned>(stree[n].dl + xbits);
  }
  if (overflow == 0) return;

  do {
    int bits = max_length - 1;
    while (s->bl_count[bits] == 0) bits--;
    s->bl_count[bits]--;
    s->bl_count[bits + 1] += 2;
    s->bl_count[max_length]--;
    overflow -= 2;
  } while (overflow > 0);

  for (int bits = max_length; bits != 0; bits--) {
    int n = s->bl_count[bits];
    while (n != 0) {
      int m = s->heap[--h];
      if (m > max_code) continue;
      if (static_cast<unsigned>(tree[m].dl) != static_cast<unsigned>(bits)) {
        s->opt_len += (static_cast<unsigned long>(bits) - tree[m].dl) * tree[m].fc;
        tree[m].dl = static_cast<uint16_t>(bits);
      }
      n--;
    }
  }
}

void build_tree(Deflater* s, TreeDesc* desc) {
  TreeNode* tree = desc->dyn_tree;
  const TreeNode* stree = desc->stat->tree;
  const int elems = desc->stat->elems;
  int max_code = -1;
  s->heap_len = 0;
  s->heap_max = kHeapSize;
  for (int n = 0; n < elems; n++) {
    if (tree[n].fc != 0) {
      s->heap[++s->heap_len] = max_code = n;
      s->depth[n] = 0;
    } else {
      tree[n].dl = 0;
    }
  }
  // At least two codes: the format wants a distance code even when none is used.
  while (s->heap_len < 2) {
    int node = s->heap[++s->heap_len] = (max_code < 2 ? ++max_code : 0);
    tree[node].fc = 1;
    s->depth[node] = 0;
    s->opt_len--;
    if (stree) s->static_len -= stree[node].dl;
  }
  desc->max_code = max_code;
  for (int n = s->heap_len / 2; n >= 1; n--) pqdownheap(s, tree, n);

  int node = elems;
  do {
    int n = s->heap[kSmallest];
    s->heap[kSmallest] = s->heap[s->heap_len--];
    pqdownheap(s, tree, kSmallest);
    int m = s->heap[kSmallest];
    s->heap[--s->heap_max] = n;
    s->heap[--s->heap_max] = m;
    tree[node].fc = static_cast<uint16_t>(tree[n].fc + tree[m].fc);
    s->depth[node] = static_cast<uint8_t>((s->depth[n] >= s->depth[m] ? s->depth[n] : s->depth[m]) + 1);
    tree[n].dl = tree[m].dl = static_cast<uint16_t>(node);
    s->heap[kSmallest] = node++;
    pqdownheap(s, tree, kSmallest);
  } while (s->heap_len >= 2);
  s->heap[--s->heap_max] = s->heap[kSmallest];

  gen_bitlen(s, desc);
  gen_codes(tree, max_code, s->bl_count);
}

// The run-length coding of a tree's lengths: counts into the bit length tree
// (send == false) or sends it (send == true); the two walks are the same.
template <bool kSend>
void walk_tree(Deflater* s, TreeNode* tree, int max_code) {
  int prevlen = -1;
  int nextlen = tree[0].dl;
  int count = 0;
  int max_count = 7;
  int min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  if (!kSend) tree[max_code + 1].dl = 0xffff;  // guard
  for (int n = 0; n <= max_code; n++) {
    int curlen = nextlen;
    nextlen = tree[n + 1].dl;
    if (++count < max_count && curlen == nextlen) {
      continue;
    } else if (count < min_count) {
      if (kSend) {
        do send_code(s, curlen, s->bl_tree); while (--count != 0);
      } else {
        s->bl_tree[curlen].fc = static_cast<uint16_t>(s->bl_tree[curlen].fc + count);
      }
    } else if (curlen != 0) {
      if (kSend) {
        if (curlen != prevlen) {
          send_code(s, curlen, s->bl_tree);
          count--;
        }
        send_code(s, kRep3_6, s->bl_tree);
        send_bits(s, static_cast<unsigned>(count - 3), 2);
      } else {
        if (curlen != prevlen) s->bl_tree[curlen].fc++;
        s->bl_tree[kRep3_6].fc++;
      }
    } else if (count <= 10) {
      if (kSend) {
        send_code(s, kRepZ3_10, s->bl_tree);
        send_bits(s, static_cast<unsigned>(count - 3), 3);
      } else {
        s->bl_tree[kRepZ3_10].fc++;
      }
    } else {
      if (kSend) {
        send_code(s, kRepZ11_138, s->bl_tree);
        send_bits(s, static_cast<unsigned>(count - 11), 7);
      } else {
        s->bl_tree[kRepZ11_138].fc++;
      }
    }
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

int build_bl_tree(Deflater* s) {
  walk_tree<false>(s, s->dyn_ltree, s->l_desc.max_code);
  walk_tree<false>(s, s->dyn_dtree, s->d_desc.max_code);
  build_tree(s, &s->bl_desc);
  int max_blindex;
  for (max_blindex = kBLCodes - 1; max_blindex >= 3; max_blindex--) {
    if (s->bl_tree[kBLOrder[max_blindex]].dl != 0) break;
  }
  s->opt_len += 3 * (static_cast<unsigned long>(max_blindex) + 1) + 5 + 5 + 4;
  return max_blindex;
}

void send_all_trees(Deflater* s, int lcodes, int dcodes, int blcodes) {
  send_bits(s, static_cast<unsigned>(lcodes - 257), 5);
  send_bits(s, static_cast<unsigned>(dcodes - 1), 5);
  send_bits(s, static_cast<unsigned>(blcodes - 4), 4);
  for (int rank = 0; rank < blcodes; rank++) send_bits(s, s->bl_tree[kBLOrder[rank]].dl, 3);
  walk_tree<true>(s, s->dyn_ltree, lcodes - 1);
  walk_tree<true>(s, s->dyn_dtree, dcodes - 1);
}

// The symbols of the block in the codes of `ltree` and `dtree`. A symbol's
// bits (a match's length code, its extra bits, its distance code and their
// extra bits: at most 48) are put together first and go out with one 8-byte
// store, of which the whole bytes count; the output has room past its end.
void compress_block(Deflater* s, const TreeNode* ltree, const TreeNode* dtree) {
  // Each match length with its code and extra bits, and each distance code
  // with its length and extra bits.
  uint32_t len_bits[256];
  uint8_t len_count[256];
  for (unsigned lc = 0; lc < 256; ++lc) {
    const unsigned code = g_length_code[lc];
    const TreeNode& t = ltree[code + kLiterals + 1];
    if (t.dl == 0 || t.dl > kMaxBits) {  // a code the block does not use (past the last one, a guard)
      len_bits[lc] = 0;
      len_count[lc] = 0;
      continue;
    }
    // (The length of 258 has a code of its own, without extra bits.)
    const unsigned extra = kExtraLBits[code] ? lc - static_cast<unsigned>(g_base_length[code]) : 0;
    len_bits[lc] = t.fc | (extra << t.dl);
    len_count[lc] = static_cast<uint8_t>(t.dl + kExtraLBits[code]);
  }
  bits_flush(s);  // fewer than 8 bits left
  uint64_t buf = s->bit_buf;
  unsigned count = static_cast<unsigned>(s->bit_count);
  unsigned char* out = s->out + s->out_size;
  for (unsigned i = 0; i < s->sym_next; i++) {
    unsigned dist = s->sym_dist[i];
    const unsigned lc = s->sym_lc[i];
    if (dist == 0) {
      buf |= static_cast<uint64_t>(ltree[lc].fc) << count;
      count += ltree[lc].dl;
    } else {
      buf |= static_cast<uint64_t>(len_bits[lc]) << count;
      count += len_count[lc];
      dist--;
      const unsigned code = dist_code(dist);
      buf |= static_cast<uint64_t>(dtree[code].fc | ((dist - static_cast<unsigned>(g_base_dist[code])) << dtree[code].dl))
             << count;
      count += dtree[code].dl + static_cast<unsigned>(kExtraDBits[code]);
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &buf, 8);
#else
    for (int k = 0; k < 8; ++k) out[k] = static_cast<unsigned char>(buf >> (8 * k));
#endif
    out += count >> 3;
    buf >>= count & ~7u;
    count &= 7;
  }
  s->out_size = static_cast<size_t>(out - s->out);
  s->bit_buf = buf;
  s->bit_count = static_cast<int>(count);
  send_code(s, kEndBlock, ltree);
}

}  // namespace

void trees_init(Deflater* s) {
  static std::once_flag once;
  std::call_once(once, static_init);
  s->l_desc = TreeDesc{s->dyn_ltree, 0, &kStaticL};
  s->d_desc = TreeDesc{s->dyn_dtree, 0, &kStaticD};
  s->bl_desc = TreeDesc{s->bl_tree, 0, &kStaticBL};
  s->bit_buf = 0;
  s->bit_count = 0;
  init_block(s);
}

void init_block(Deflater* s) {
  for (int n = 0; n < kLCodes; n++) s->dyn_ltree[n].fc = 0;
  for (int n = 0; n < kDCodes; n++) s->dyn_dtree[n].fc = 0;
  for (int n = 0; n < kBLCodes; n++) s->bl_tree[n].fc = 0;
  s->dyn_ltree[kEndBlock].fc = 1;
  s->opt_len = s->static_len = 0;
  s->sym_next = 0;
}

void stored_block(Deflater* s, const unsigned char* buf, unsigned long stored_len, bool last) {
  send_bits(s, (kStoredBlock << 1) + (last ? 1 : 0), 3);
  bits_windup(s);
  const unsigned len = static_cast<uint16_t>(stored_len);
  const unsigned nlen = static_cast<uint16_t>(~stored_len);
  put_byte(s, static_cast<unsigned char>(len));
  put_byte(s, static_cast<unsigned char>(len >> 8));
  put_byte(s, static_cast<unsigned char>(nlen));
  put_byte(s, static_cast<unsigned char>(nlen >> 8));
  if (stored_len) std::memcpy(s->out + s->out_size, buf, stored_len);
  s->out_size += stored_len;
}

void align_block(Deflater* s) {
  send_bits(s, kStaticTrees << 1, 3);
  send_code(s, kEndBlock, g_static_ltree);
  bits_flush(s);
}

void flush_bits(Deflater* s) { bits_flush(s); }

// Ends the block of the symbols gathered: stored when that is no longer
// than the shorter of the coded forms and its bytes are still in the window
// (`buf` not null), else fixed when no longer than dynamic, else dynamic.
void flush_block(Deflater* s, const unsigned char* buf, unsigned long stored_len, bool last) {
  build_tree(s, &s->l_desc);
  build_tree(s, &s->d_desc);
  int max_blindex = build_bl_tree(s);
  unsigned long opt_lenb = (s->opt_len + 3 + 7) >> 3;
  unsigned long static_lenb = (s->static_len + 3 + 7) >> 3;
  if (static_lenb <= opt_lenb) opt_lenb = static_lenb;

  if (stored_len + 4 <= opt_lenb && buf != nullptr) {
    stored_block(s, buf, stored_len, last);
  } else if (static_lenb == opt_lenb) {
    send_bits(s, (kStaticTrees << 1) + (last ? 1 : 0), 3);
    compress_block(s, g_static_ltree, g_static_dtree);
  } else {
    send_bits(s, (kDynTrees << 1) + (last ? 1 : 0), 3);
    send_all_trees(s, s->l_desc.max_code + 1, s->d_desc.max_code + 1, max_blindex + 1);
    compress_block(s, s->dyn_ltree, s->dyn_dtree);
  }
  init_block(s);
  if (last) bits_windup(s);
}

}  // namespace deflate_detail
}  // namespace velm
