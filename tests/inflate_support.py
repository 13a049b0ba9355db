"""Drives the coder's inflater and the host's zlib.decompressobj(-15) call by
call on the same inputs and compares every call's outcome: the output, the
input left unconsumed, the end of the stream, the error's type and text.
Beside them, the member reader's inflater makes the same calls twice over,
with the coder's inflater and with zlib itself (the C library the zlib
module uses), as the member reader makes them, where a failing call's
output is kept: that output is compared too."""

from __future__ import annotations

import zlib

from velm_coder import _inflate


class Mismatch(AssertionError):
    pass


def host_call(d, data, max_length):
    try:
        out = d.decompress(data, max_length)
    except zlib.error as e:
        return (b"", len(d.unconsumed_tail), False, (type(e), str(e)))
    rest = d.unused_data if d.eof else d.unconsumed_tail
    return (out, len(rest), d.eof, None)


def own_call(inflater, data, max_length):
    out, left, eof, error = _inflate.inflate(inflater, data, max_length)
    return (out, left, eof, None if error is None else (zlib.error, error))


def drive(stream, reads, rooms, limit=1 << 20):
    """Feeds `stream` as GzipFile feeds its decompressor: each call gets the
    input left over by the last one, topped up by the next size of `reads`
    (an iterator; the top-up is what the padded file would give: up to the
    size, counting what was left), with max_length the next of `rooms`.
    Returns the outcomes; raises Mismatch at the first call that differs.
    At an error, the input left is compared too (the host keeps it in
    unconsumed_tail)."""
    d = zlib.decompressobj(-15)
    inflater = _inflate.inflater()
    raw_own, raw_zlib = _inflate.raw_inflater(True), _inflate.raw_inflater(False)
    pos = 0
    tail = b""
    outcomes = []
    for call in range(limit):
        size = next(reads)
        if len(tail) >= size:
            buf = tail
        else:
            take = size - len(tail)
            buf = tail + stream[pos:pos + take]
            pos += len(buf) - len(tail)
        room = next(rooms)
        host = host_call(d, buf, room)
        mine = own_call(inflater, buf, room)
        if host != mine:
            raise Mismatch(f"call {call} (input {len(buf)} bytes at {pos - len(buf)}, room {room}): "
                           f"host {summary(host)}, ours {summary(mine)}")
        raw_mine = _inflate.inflate_raw(raw_own, buf, room)
        raw_host = _inflate.inflate_raw(raw_zlib, buf, room)
        if raw_host != raw_mine:
            raise Mismatch(f"raw call {call} (input {len(buf)} bytes at {pos - len(buf)}, room {room}): "
                           f"zlib {summary(raw_host)}, ours {summary(raw_mine)}")
        outcomes.append(host)
        out, left, eof, error = host
        if error or eof:
            return outcomes
        if not out and left == len(buf) and pos >= len(stream):
            return outcomes
        tail = buf[len(buf) - left:]
    raise Mismatch("no end after %d calls" % limit)


def summary(outcome):
    out, left, eof, error = outcome
    return f"(out {len(out)} bytes {out[:16]!r}.., left {left}, eof {eof}, error {error})"


def constant(n):
    while True:
        yield n


def cycle(values):
    while True:
        yield from values
