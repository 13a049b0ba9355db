"""Raw deflate streams built bit by bit, valid or not, for the inflater's
tests: blocks, codes and headers written as given, so that each one can put
a decoding rule exactly on a call's boundary."""

from __future__ import annotations

LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131,
               163, 195, 227, 258]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
             3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13]
CL_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


def canonical(lengths):
    """{symbol: (code, length)} of the canonical code of `lengths`."""
    count = [0] * 16
    for n in lengths:
        count[n] += 1
    count[0] = 0
    next_code = [0] * 16
    code = 0
    for n in range(1, 16):
        code = (code + count[n - 1]) << 1
        next_code[n] = code
    codes = {}
    for sym, n in enumerate(lengths):
        if n:
            codes[sym] = (next_code[n], n)
            next_code[n] += 1
    return codes


class Bits:
    def __init__(self):
        self.acc = 0
        self.n = 0

    def put(self, value, nbits):
        """`nbits` bits of `value`, least significant first."""
        self.acc |= (value & ((1 << nbits) - 1)) << self.n
        self.n += nbits
        return self

    def code(self, code, length):
        """A Huffman code: its most significant bit first."""
        return self.put(int(format(code, f"0{length}b")[::-1], 2), length)

    def align(self):
        self.n = (self.n + 7) // 8 * 8
        return self

    @property
    def bit_length(self):
        return self.n

    def data(self):
        return self.acc.to_bytes((self.n + 7) // 8, "little")

    # ---- blocks ---------------------------------------------------------

    def header(self, last, btype):
        return self.put(last, 1).put(btype, 2)

    def stored(self, payload, last=1, nlen=None):
        self.header(last, 0).align()
        n = len(payload)
        self.put(n, 16).put((n ^ 0xFFFF) if nlen is None else nlen, 16)
        for b in payload:
            self.put(b, 8)
        return self


def fixed_code(sym):
    if sym < 144:
        return 0x30 + sym, 8
    if sym < 256:
        return 0x190 + sym - 144, 9
    if sym < 280:
        return sym - 256, 7
    return 0xC0 + sym - 280, 8


def length_symbol(length):
    for i in range(len(LENGTH_BASE) - 1, -1, -1):
        if length >= LENGTH_BASE[i]:
            if i == 28 and length != 258:
                continue
            return 257 + i, length - LENGTH_BASE[i], LENGTH_EXTRA[i]
    raise ValueError(length)


def dist_symbol(dist):
    for i in range(len(DIST_BASE) - 1, -1, -1):
        if dist >= DIST_BASE[i]:
            return i, dist - DIST_BASE[i], DIST_EXTRA[i]
    raise ValueError(dist)


class Coder:
    """Writes items with a literal/length and a distance code (fixed codes
    when none are given)."""

    def __init__(self, bits, litlen=None, dist=None):
        self.bits = bits
        self.litlen = litlen
        self.dist = dist

    def sym(self, sym):
        if self.litlen is None:
            self.bits.code(*fixed_code(sym))
        else:
            self.bits.code(*self.litlen[sym])
        return self

    def dsym(self, sym):
        if self.dist is None:
            self.bits.code(sym, 5)
        else:
            self.bits.code(*self.dist[sym])
        return self

    def literals(self, data):
        for b in data:
            self.sym(b)
        return self

    def match(self, length, dist):
        sym, extra, n = length_symbol(length)
        self.sym(sym).bits.put(extra, n)
        dsym, dextra, dn = dist_symbol(dist)
        self.dsym(dsym).bits.put(dextra, dn)
        return self

    def end(self):
        return self.sym(256)


def fixed_block(bits, last=1):
    bits.header(last, 1)
    return Coder(bits)


def dynamic_header(bits, litlen_lengths, dist_lengths, last=1, cl_lengths=None, cl_symbols=None, hclen=None):
    """A dynamic block's header; returns a Coder for its codes. The code
    lengths are written one symbol each with the given (or a complete)
    code-length code, unless `cl_symbols` gives the code-length symbols as
    (symbol, extra value) pairs."""
    bits.header(last, 2)
    all_lengths = list(litlen_lengths) + list(dist_lengths)
    if cl_lengths is None:
        cl_lengths = [0] * 19
        for n in set(all_lengths):
            cl_lengths[n] = 1
        used = [s for s in range(19) if cl_lengths[s]]
        # a complete code over the used symbols: lengths from a simple split
        k = len(used)
        if k == 1:
            used.append(18 if used[0] != 18 else 17)
            k = 2
        depth = (k - 1).bit_length()
        shorter = (1 << depth) - k
        for i, s in enumerate(used):
            cl_lengths[s] = depth - 1 if i < shorter else depth
    if hclen is None:
        hclen = 19
        while hclen > 4 and cl_lengths[CL_ORDER[hclen - 1]] == 0:
            hclen -= 1
    bits.put(len(litlen_lengths) - 257, 5).put(len(dist_lengths) - 1, 5).put(hclen - 4, 4)
    for i in range(hclen):
        bits.put(cl_lengths[CL_ORDER[i]], 3)
    cl = canonical(cl_lengths)
    if cl_symbols is None:
        cl_symbols = [(n, 0) for n in all_lengths]
    extra_bits = {16: 2, 17: 3, 18: 7}
    for sym, extra in cl_symbols:
        bits.code(*cl[sym])
        if sym in extra_bits:
            bits.put(extra, extra_bits[sym])
    return Coder(bits, canonical(litlen_lengths), canonical(dist_lengths))


def complete_lengths(count, symbols):
    """Lengths of a complete code for `symbols` (of `count` in all)."""
    lengths = [0] * count
    k = len(symbols)
    if k == 1:  # one code of 1 bit: incomplete, which zlib accepts
        lengths[symbols[0]] = 1
        return lengths
    depth = max(1, (k - 1).bit_length())
    shorter = (1 << depth) - k
    for i, s in enumerate(symbols):
        lengths[s] = depth - 1 if i < shorter else depth
    return lengths
