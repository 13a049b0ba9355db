"""The command line: pack, cat and check, in-process (through main() with
stream objects) and as a child process (exit status, stderr, signals)."""

from __future__ import annotations

import contextlib
import fcntl
import gzip
import io
import json
import os
import random
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import tracemalloc
from pathlib import Path

import pytest

from velm_coder import cli
from velm_coder.cli import inputs, output, progress
from velm_coder.cli.base import MAX_NESTING
from velm_coder.coder import Coder
from velm_engine import Document

ROOT = Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "samples" / "documents.json"


# The console script's entry, run as a child with the default handling of
# SIGINT and SIGTERM whatever this process inherited.
SCRIPT = [sys.executable, "-c", "import sys; from velm_coder.cli import run; sys.argv[0] = 'velm-coder'; run()"]


class Run:
    def __init__(self, status: int, out: bytes, err: str) -> None:
        self.status, self.out, self.err = status, out, err

    @property
    def err_lines(self) -> list[str]:
        return self.err.splitlines()


def run(*argv: str, stdin: bytes = b"") -> Run:
    out, err = io.BytesIO(), io.StringIO()
    status = cli.main(list(argv), stdin=io.BytesIO(stdin), stdout=out, stderr=err)
    return Run(status, out.getvalue(), err.getvalue())


def segment_text(objects) -> bytes:
    """The segment the host's json module makes of these display data."""
    return ("[" + ",".join(json.dumps(o, ensure_ascii=False) for o in objects) + "]").encode()


def write_segments(path: Path, *segments, finish=True) -> None:
    """Several coders appending one segment each to one file."""
    with open(path, "ab") as f:
        for objects in segments:
            coder = Coder(Document)
            if finish:
                coder.encode([Document.from_display(**o) for o in objects], f)
            else:
                for o in objects:
                    coder.append_content(Document.from_display(**o), f)
                del coder  # the stream is finished without "]"


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


@pytest.fixture
def sample_objects():
    return json.loads(SAMPLE.read_text(encoding="utf-8"))


# ---------------------------------------------------------------------------
# pack
# ---------------------------------------------------------------------------


def test_pack_writes_what_encode_writes_and_cat_gives_it_back(tmp_path, sample_objects):
    out = tmp_path / "documents.gz"
    done = run("pack", str(SAMPLE), "-o", str(out))
    assert (done.status, done.out, done.err) == (0, b"", "")
    data = out.read_bytes()
    assert gzip.decompress(data) == segment_text(sample_objects)
    # The header names the output file, not the temporary one it was written as.
    assert data[3] & 8 and data[10:].split(b"\0", 1)[0] == b"documents"
    back = run("cat", str(out))
    assert (back.status, back.err) == (0, "")
    # Lines end at line feeds only: U+2028 in a string stays as it is.
    assert [json.loads(line) for line in back.out.decode().split("\n")[:-1]] == sample_objects
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("block", [1, 3, 7, 64, inputs.READ_BLOCK])
@pytest.mark.parametrize(
    "text",
    [
        '{"a": 1}\n{"b": [true, false, null]}\n\n{"c": "x\\"y"}\n',
        '{"a": 1}\r\n{"b": 2}',
        '\ufeff  [ {"a": -Infinity} , {"b": NaN},\n{"c": 1.5e300}\n]\n',
        '{"a": {"b": {"c": "long ' + "é" * 300 + '"}}}{"d": "\\ud83d\\ude00"} {"e": 12345678901234567890}',
        "[]",
        "",
    ],
)
def test_pack_reads_json_lines_and_arrays_across_any_block_boundary(tmp_path, monkeypatch, block, text):
    monkeypatch.setattr(inputs, "READ_BLOCK", block)
    body = text.lstrip("\ufeff").strip()
    if body.startswith("["):
        expected = json.loads(body)
    else:
        decoder, expected, pos = json.JSONDecoder(), [], 0
        while pos < len(body):
            value, pos = decoder.raw_decode(body, pos)
            expected.append(value)
            while pos < len(body) and body[pos] in " \t\r\n":
                pos += 1
    source = inputs.JsonDocuments(io.BytesIO(text.encode()), "in")
    assert json.dumps(list(source)) == json.dumps(expected)  # NaN compares by its text


@pytest.mark.parametrize("array", [False, True])
def test_pack_decodes_its_input_as_the_hosts_json_does(array):
    # Most objects are decoded by the coder's native scanner: the seeded
    # shapes' floats, integers, escapes and non-ASCII text, in both forms.
    from corpus import shape

    objects = [o for name in ("seeded", "numbers", "cjk") for o in shape(name, quick=True)[0][:400]]
    lines = [json.dumps(o, ensure_ascii=name_ascii) for o, name_ascii in zip(objects, [False, True] * len(objects))]
    text = ("[" + ",\n ".join(lines) + "]") if array else "\n".join(lines)
    got = list(inputs.JsonDocuments(io.BytesIO(text.encode()), "in"))
    assert json.dumps(got) == json.dumps([json.loads(line) for line in lines])
    assert [list(o) for o in got] == [list(json.loads(line)) for line in lines]  # key order


def test_pack_joins_inputs_of_both_forms_into_one_segment(tmp_path):
    (tmp_path / "a.json").write_text('[{"n": 1}, {"n": 2}]')
    (tmp_path / "b.jsonl").write_text('{"n": 3}\n{"n": 4}\n')
    out = tmp_path / "out.gz"
    done = run("pack", str(tmp_path / "a.json"), "-", str(tmp_path / "b.jsonl"), "-o", str(out), stdin=b'{"n": 2.5}')
    assert done.status == 0, done.err
    assert gzip.decompress(out.read_bytes()) == segment_text([{"n": n} for n in (1, 2, 2.5, 3, 4)])


def test_pack_to_stdout(tmp_path):
    done = run("pack", "-o", "-", stdin=b'{"a": 1}\n')
    assert done.status == 0, done.err
    assert gzip.decompress(done.out) == b'[{"a": 1}]'
    assert done.out[3] == 0  # no file name in the header


DEEP = "[" * 200_000 + "]" * 200_000

BAD_INPUTS = [
    (b"hello", "line 1 column 1: Expecting value (expected JSON Lines or a JSON array of objects)"),
    ('{"a": "café"}'.encode("latin-1"), "not UTF-8 text: byte 0xe9 at byte offset 10"),
    (b'{"a": "caf\xc3', "not UTF-8 text: byte 0xc3 at byte offset 10"),
    (b'{"a": 1}\n{"b": 2,}\n', "line 2 column 9: Expecting property name enclosed in double quotes"),
    (b'{"a": 1}\n\n  [1]\n', "line 3 column 3: document 2 is an array, not a JSON object"),
    (b'[{"a": 1}, null]', "line 1 column 12: document 2 is null, not a JSON object"),
    (b'[{"a": 1} {"b": 2}]', "line 1 column 11: Expecting ',' delimiter"),
    (b'[{"a": 1},]', "line 1 column 11: Expecting value"),
    (b'[{"a": 1}', "line 1 column 10: the array is not closed with ']'"),
    (b'[{"a": 1}] {"b": 2}', "line 1 column 12: Extra data after the array"),
    (b'{"a": 1}\n{"a": ' + DEEP.encode() + b"}", "line 2 column 1: document 2 is nested too deeply"),
    (DEEP.encode(), "line 1 column 2: document 1 is nested too deeply"),
    (b'{"a": "\\ud800"}', "document 1 cannot be stored: 'utf-8' codec can't encode character '\\ud800'"),
    (gzip.compress(b"[{}]", mtime=0), "is gzip data, not JSON text (already packed?)"),
    (b"", "no documents; nothing written (an empty list makes no gzip member)"),
    (b" [ ] ", "no documents; nothing written (an empty list makes no gzip member)"),
]


@pytest.mark.parametrize("data, message", BAD_INPUTS, ids=[f"{i}-{m[:24]}" for i, (_, m) in enumerate(BAD_INPUTS)])
@pytest.mark.parametrize("block", [5, inputs.READ_BLOCK])
def test_bad_input_is_one_line_naming_the_file_and_leaves_the_output_alone(tmp_path, monkeypatch, data, message, block):
    monkeypatch.setattr(inputs, "READ_BLOCK", block)
    source = tmp_path / "in.json"
    source.write_bytes(data)
    out = tmp_path / "out.gz"
    out.write_bytes(b"precious")
    done = run("pack", str(source), "-o", str(out))
    assert done.status == 1
    assert len(done.err_lines) == 1 and done.err.startswith(f"velm-coder: {source}: {message}"), done.err
    assert out.read_bytes() == b"precious"
    assert leftovers(tmp_path) == []


def test_a_bad_line_deep_in_a_long_input_is_found_where_it_is(tmp_path, monkeypatch):
    monkeypatch.setattr(inputs, "READ_BLOCK", 4096)
    lines = [json.dumps({"n": i, "text": "é" * (i % 50)}, ensure_ascii=False) for i in range(2000)]
    lines[1234] = lines[1234][:-1] + ', "x": tru}'
    source = tmp_path / "in.jsonl"
    source.write_text("\n".join(lines), encoding="utf-8")
    done = run("pack", str(source), "-o", str(tmp_path / "out.gz"))
    column = len(lines[1234]) - 3
    assert done.err_lines == [f"velm-coder: {source}: line 1,235 column {column}: Expecting value"]


def test_usage_errors_exit_2_and_touch_nothing(tmp_path):
    source = tmp_path / "in.json"
    source.write_text('{"a": 1}')
    (tmp_path / "link.json").symlink_to(source)
    os.link(source, tmp_path / "hard.json")
    cases = [
        ([], "the following arguments are required: COMMAND"),
        (["pack", str(source)], "one of the arguments -o/--output --append is required"),
        (["pack", str(source), "-o", "x.gz", "--append", "y.gz"], "not allowed with argument"),
        (["pack", str(source), "--append", "-"], "--append takes a file, not '-'"),
        (["pack", str(source), "--append", str(source)], "is also an input"),
        (["pack", str(source), "-o", str(source)], f"{source}: is also an input; refusing to overwrite it"),
        (["pack", str(tmp_path / "link.json"), "-o", str(source)], "is also an input"),
        (["pack", str(source), "-o", str(tmp_path / "hard.json")], "is also an input"),
        (["pack", str(source), "-o", str(tmp_path)], f"{tmp_path}: is a directory"),
        (["pack", "-", "-", "-o", str(tmp_path / "x.gz")], "stdin ('-') can be read only once"),
        (["cat", "--bogus"], "unrecognized arguments: --bogus"),
        (["check"], "the following arguments are required: FILE"),
    ]
    for argv, message in cases:
        done = run(*argv)
        assert done.status == 2, argv
        # The usage (which may take two lines), then the error on its own line.
        assert all(line.startswith(("usage: velm-coder", " ")) for line in done.err_lines[:-1]), done.err
        assert done.err_lines[-1].startswith("velm-coder: error: ") and message in done.err_lines[-1], done.err
    assert source.read_text() == '{"a": 1}'
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hard.json", "in.json", "link.json"]


class TerminalInput(io.BytesIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize("argv", [["cat"], ["check", "-"], ["pack", "-o", "-"]])
def test_compressed_data_is_neither_read_from_nor_written_to_a_terminal(argv):
    out, err = TerminalInput(), io.StringIO()
    status = cli.main(argv, stdin=TerminalInput(b"{}"), stdout=out, stderr=err)
    assert status == 2 and out.getvalue() == b""
    assert err.getvalue().startswith("velm-coder: error: refusing to ") and err.getvalue().count("\n") == 1


@pytest.mark.parametrize("named", ["/dev/stdout", "terminal"])
def test_a_terminal_named_as_the_output_is_refused_too(named):
    import pty

    leader, follower = pty.openpty()
    try:
        target = os.ttyname(follower) if named == "terminal" else named
        stdout = follower if named == "/dev/stdout" else subprocess.DEVNULL
        done = pack_child("-o", target, stdout=stdout)
    finally:
        os.close(leader)
        os.close(follower)
    assert done.returncode == 2
    assert done.stderr.decode() == f"velm-coder: error: {target}: refusing to write compressed data to a terminal\n"


def test_output_errors_name_the_output(tmp_path):
    source = tmp_path / "in.json"
    source.write_text('{"a": 1}')
    missing = tmp_path / "no" / "out.gz"
    done = run("pack", str(source), "-o", str(missing))
    assert (done.status, done.err_lines) == (1, [f"velm-coder: {missing}: No such file or directory"])
    done = run("pack", str(tmp_path / "absent.json"), "-o", str(tmp_path / "out.gz"))
    assert (done.status, done.err_lines) == (1, [f"velm-coder: {tmp_path / 'absent.json'}: No such file or directory"])
    assert not (tmp_path / "out.gz").exists() and leftovers(tmp_path) == []


def test_pack_keeps_the_mode_of_the_file_it_replaces(tmp_path):
    out = tmp_path / "out.gz"
    out.write_bytes(b"old")
    out.chmod(0o640)
    assert run("pack", "-o", str(out), stdin=b"{}").status == 0
    assert (out.stat().st_mode & 0o777, gzip.decompress(out.read_bytes())) == (0o640, b"[{}]")


class Discard(io.RawIOBase):
    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        return len(data)


def test_a_failed_pack_to_stdout_leaves_no_finished_member():
    done = run("pack", "-o", "-", stdin=b'{"a": 1}\n{"a": 2}\n[3]\n')
    assert (done.status, done.err_lines) == (1, ["velm-coder: <stdin>: line 3 column 1: document 3 is an array, not a JSON object"])
    # The coder, dropped with its segment open, could not end the member.
    with pytest.raises(EOFError):
        gzip.decompress(done.out)


def test_pack_through_a_symbolic_link_replaces_its_target(tmp_path):
    target = tmp_path / "real.gz"
    target.write_bytes(b"old")
    link = tmp_path / "link.gz"
    link.symlink_to(target)
    assert run("pack", "-o", str(link), stdin=b'{"a": 1}').status == 0
    assert link.is_symlink() and gzip.decompress(target.read_bytes()) == b'[{"a": 1}]'


def test_pack_refuses_stdin_that_is_the_output(tmp_path):
    out = tmp_path / "out.gz"
    out.write_bytes(b'{"a": 1}')
    with open(out, "rb") as stdin:
        done = subprocess.run([*SCRIPT, "pack", "-o", str(out)], stdin=stdin, capture_output=True, timeout=120)
    assert (done.returncode, done.stderr.decode().splitlines()[-1]) == (
        2, f"velm-coder: error: {out}: is also an input; refusing to overwrite it"
    )
    assert out.read_bytes() == b'{"a": 1}'


def test_pack_memory_does_not_grow_with_json_lines_input(monkeypatch):
    monkeypatch.setattr(inputs, "READ_BLOCK", 1 << 16)
    line = json.dumps({"id": 1, "text": "lorem ipsum " * 20, "tags": ["a", "b"]}).encode() + b"\n"

    def peak(lines: int) -> int:
        stdin = io.BytesIO(line * lines)
        tracemalloc.start()
        try:
            status = cli.main(["pack", "-o", "-"], stdin=stdin, stdout=Discard(), stderr=io.StringIO())
            assert status == 0
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    small, large = peak(2_000), peak(16_000)
    assert large < small + (1 << 20), (small, large)


# ---------------------------------------------------------------------------
# cat and check
# ---------------------------------------------------------------------------


def test_cat_and_check_read_every_segment(tmp_path):
    path = tmp_path / "three.gz"
    write_segments(path, [{"a": 1}, {"b": 2}], [{"c": 3}], [{"d": "é"}])
    done = run("cat", str(path))
    assert done.status == 0
    assert done.out.decode().splitlines() == ['{"a": 1}', '{"b": 2}', '{"c": 3}', '{"d": "é"}']
    assert done.err_lines == [f"{path}: 4 documents read from 3 segments"]
    done = run("check", str(path))
    text = gzip.decompress(path.read_bytes())
    assert done.status == 0
    assert done.out.decode().splitlines() == [
        f"{path}: clean",
        "  4 documents in 3 segments (3 gzip members)",
        "  0 repairs",
        f"  {path.stat().st_size:,} bytes compressed, {len(text)} bytes uncompressed"
        f" (ratio {len(text) / path.stat().st_size:.2f})",
        "  every CRC-32 and length holds",
    ]


DAMAGED = b'[{"a": x, "b": 1},{"c": 2},{"d": yy, "e": "f"}]'


def test_cat_reports_every_repair_with_its_record(tmp_path):
    path = tmp_path / "damaged.gz"
    path.write_bytes(gzip.compress(DAMAGED))
    done = run("cat", str(path))
    assert done.status == 0
    assert done.out.decode().splitlines() == ['{"a": null, "b": 1}', '{"c": 2}', '{"d": null, "e": "f"}']
    assert done.err_lines == [
        f'{path}: segment 1, record 1: replaced "x" with null (Expecting value: line 1 column 7 (char 6))',
        f'{path}: segment 1, record 3: replaced "yy" with null (Expecting value: line 1 column 7 (char 6))',
    ]
    check = run("check", str(path))
    assert check.status == 1
    lines = check.out.decode().splitlines()
    assert lines[0] == f"{path}: NOT clean" and "  2 repairs" in lines
    assert lines[-2:] == [line.replace(f"{path}: ", "  ") for line in done.err_lines]


def test_a_final_error_comes_after_the_records_read_and_later_segments_are_still_read(tmp_path):
    path = tmp_path / "bad.gz"
    path.write_bytes(gzip.compress(b'[{"a": 1},{"b": 2},x]') + gzip.compress(segment_text([{"c": 3}])))
    done = run("cat", str(path))
    assert done.status == 1
    assert done.out.decode().splitlines() == ['{"a": 1}', '{"b": 2}', '{"c": 3}']
    assert done.err_lines == [
        f"{path}: 3 documents read from 2 segments",
        f"{path}: segment 1, record 3: Expecting value: line 1 column 1 (char 0)",
    ]


def test_cat_writes_a_lone_surrogate_escaped(tmp_path):
    path = tmp_path / "s.gz"
    path.write_bytes(gzip.compress(b'[{"a": "\\ud800"},{"b": "\xc3\xa9"}]'))
    done = run("cat", str(path))
    assert (done.status, done.out) == (0, b'{"a": "\\ud800"}\n{"b": "\xc3\xa9"}\n')


def sample_gz() -> bytes:
    buffer = io.BytesIO()
    Coder(Document).encode([Document(id=i, text="x" * i) for i in range(200)], buffer)
    return buffer.getvalue()


def flip_crc(data: bytes) -> bytes:
    return data[:-8] + bytes([data[-8] ^ 1]) + data[-7:]


@pytest.mark.parametrize(
    "damage, lines",
    [
        (lambda d: d[: len(d) // 2], ["Compressed file ended before the end-of-stream marker was reached"]),
        (flip_crc, ["CRC check failed"]),
        (lambda d: d[:-4] + b"\0\0\0\0", ["Incorrect length of data produced"]),
        (lambda d: d + b"junk", ["4 bytes of data that is not gzip after the last member"]),
        (lambda d: b'[{"a": 1}]', ["not gzip data"]),
    ],
)
def test_check_finds_damage_to_the_gzip_layer(tmp_path, damage, lines):
    path = tmp_path / "f.gz"
    path.write_bytes(damage(sample_gz()))
    done = run("check", str(path))
    report = done.out.decode().splitlines()
    assert done.status == 1 and report[0] == f"{path}: NOT clean"
    problems = report[5:]
    assert len(problems) == len(lines) and all(want in got for want, got in zip(lines, problems)), report
    assert run("cat", str(path)).status == 1


def test_check_tells_an_unfinished_segment_and_an_empty_file(tmp_path):
    path = tmp_path / "open.gz"
    write_segments(path, [{"a": 1}, {"b": 2}], finish=False)
    done = run("check", str(path))
    assert done.status == 1
    assert done.out.decode().splitlines()[-1] == "  segment 1 is not closed with ']' (its writer did not finish)"
    assert run("cat", str(path)).out == b'{"a": 1}\n{"b": 2}\n'
    empty = tmp_path / "empty.gz"
    empty.write_bytes(b"")
    done = run("check", str(empty))
    assert done.status == 0
    assert done.out.decode().splitlines()[1:3] == ["  0 documents in 0 segments (0 gzip members)", "  0 repairs"]
    assert "no gzip member at all" in done.out.decode()


def test_check_reports_every_file_and_fails_if_any_is_not_clean(tmp_path):
    good = tmp_path / "good.gz"
    good.write_bytes(sample_gz())
    done = run("check", str(good), str(tmp_path / "missing.gz"), str(good))
    assert done.status == 1
    assert done.out.decode().count(f"{good}: clean") == 2
    assert done.err_lines == [f"velm-coder: {tmp_path / 'missing.gz'}: No such file or directory"]
    assert run("check", str(good), "-", stdin=sample_gz()).out.decode().count(": clean") == 2


def test_progress_shows_only_for_long_work_on_a_terminal():
    now = [0.0]
    stream = io.StringIO()
    line = progress.Progress(stream, "packing", enabled=True, clock=lambda: now[0], delay=1.0, interval=0.5)
    line.update(10, 1_000_000)
    assert stream.getvalue() == ""
    now[0] = 2.0
    line.update(1234, 4_000_000)
    shown = "packing: 1,234 documents, 4.0 MB of input (2.0 MB/s)"
    assert stream.getvalue() == "\r" + shown
    now[0] = 2.1
    line.update(1300, 4_100_000)  # within the interval: not redrawn
    line.done()  # the line is wiped
    assert stream.getvalue() == "\r" + shown + "\r" + " " * len(shown) + "\r"
    quiet = io.StringIO()  # not a terminal
    line = progress.Progress(quiet, "packing", clock=lambda: now[0], delay=0)
    now[0] = 10.0
    line.update(1, 1)
    line.done()
    assert quiet.getvalue() == ""


@pytest.mark.parametrize(
    "total, elapsed, nbytes, tail",
    [
        (100_000_000, 4.0, 25_000_000, ", 25%, 0:12 left"),
        (100_000_000, 100.0, 1_000_000, ", 1%, 2:45:00 left"),
        (10_000_000, 2.0, 10_000_000, ", 100%, 0:00 left"),
        (10_000_000, 2.0, 12_000_000, ", 100%, 0:00 left"),  # the file grew meanwhile
        (10_000_000, 2.0, 0, ", 0%"),
        (None, 2.0, 5_000_000, ""),
    ],
)
def test_progress_shows_the_share_done_and_the_time_left_when_the_size_is_known(total, elapsed, nbytes, tail):
    line = progress.Progress(io.StringIO(), "reading", total=total, enabled=True)
    head = f"reading: 7 documents, {nbytes / 1e6:,.1f} MB of input ({nbytes / 1e6 / elapsed:,.1f} MB/s)"
    assert line.line(7, nbytes, elapsed) == head + tail


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_every_command_shows_progress_on_a_terminal(tmp_path, monkeypatch):
    monkeypatch.setattr(progress, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(progress, "PROGRESS_INTERVAL", 0.0)
    source = tmp_path / "in.jsonl"
    source.write_bytes(b"".join(b'{"n": %d}\n' % i for i in range(3)))
    out = tmp_path / "out.gz"
    shown = {}
    commands = {
        "pack": ["pack", str(source), "-o", str(out)],
        "cat": ["cat", str(out)],
        "check": ["check", str(out)],
        "cat -": ["cat", str(out), "-"],
    }
    for key, argv in commands.items():
        err = Terminal()
        stdin = io.BytesIO(out.read_bytes() if out.exists() else b"")
        status = cli.main(argv, stdin=stdin, stdout=io.BytesIO(), stderr=err)
        assert status == 0
        shown[key] = err.getvalue()
    # Regular files: their size is known, so the share done is shown.
    assert "\rpacking: 3 documents, 0.0 MB of input (" in shown["pack"] and "%, 0:00 left" in shown["pack"]
    assert shown["pack"].endswith(f"\r{out}: 3 documents packed into {out.stat().st_size} bytes\n")
    assert "\rreading: 3 documents, 0.0 MB of input (" in shown["cat"] and "100%" in shown["cat"]
    assert shown["cat"].endswith("\r")
    assert f"\rchecking {out}: 3 documents, " in shown["check"] and shown["check"].endswith("\r")
    # Several files are named; stdin (here not a file) has no known size.
    assert f"\rreading {out}: 3 documents" in shown["cat -"] and "\rreading -: 3 documents" in shown["cat -"]
    assert "left" not in shown["cat -"].split("reading -:")[1]


class InterruptedInput(io.BytesIO):
    """Input that is interrupted (Ctrl-C) once its first read has been taken."""

    def read1(self, size: int = -1) -> bytes:
        if self.tell():
            raise KeyboardInterrupt
        return super().read1(size)


def test_the_progress_line_is_wiped_when_interrupted(tmp_path, monkeypatch):
    monkeypatch.setattr(progress, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(inputs, "READ_BLOCK", 64)
    out = tmp_path / "out.gz"
    out.write_bytes(b"old")
    err = Terminal()
    stdin = InterruptedInput(b"".join(b'{"n": %d}\n' % i for i in range(100)))
    status = cli.main(["pack", "-o", str(out)], stdin=stdin, stdout=io.BytesIO(), stderr=err)
    assert status == 128 + signal.SIGINT and out.read_bytes() == b"old"
    text = err.getvalue()
    drawn = text.split("\r")[1]
    assert drawn.startswith("packing: ") and text.endswith("\r" + " " * len(drawn) + "\rvelm-coder: interrupted\n")


# ---------------------------------------------------------------------------
# As a child process
# ---------------------------------------------------------------------------


def default_signals() -> None:
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})


def child(*args: str, **kwargs) -> subprocess.Popen:
    return subprocess.Popen([*SCRIPT, *args], env=dict(os.environ), preexec_fn=default_signals, **kwargs)


def test_round_trip_through_the_module_entry(tmp_path):
    out = tmp_path / "documents.gz"
    for argv in (["pack", str(SAMPLE), "-o", str(out)], ["check", str(out)]):
        done = subprocess.run([sys.executable, "-m", "velm_coder", *argv], capture_output=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, b""), done.stderr
    assert done.stdout.decode().startswith(f"{out}: clean\n  20 documents in 1 segment (1 gzip member)\n")


@pytest.mark.parametrize(
    "argv, stdin, status, stderr",
    [
        (["pack", "-o", "{tmp}/out.gz"], b"[" * 100_000, 1, "velm-coder: <stdin>: line 1 column 2: document 1 is nested too deeply"
         f" (more than {MAX_NESTING} levels)"),
        (["pack", "-o", "{tmp}/out.gz"], b"\xff", 1, "velm-coder: <stdin>: not UTF-8 text: byte 0xff at byte offset 0"),
        (["pack", "-o", "{tmp}/no/out.gz"], b"{}", 1, "velm-coder: {tmp}/no/out.gz: No such file or directory"),
        (["cat"], b"junk", 1, "<stdin>: not gzip data"),
        (["pack"], b"", 2, "velm-coder: error: one of the arguments -o/--output --append is required"),
    ],
    ids=["deep", "not-utf8", "no-folder", "not-gzip", "usage"],
)
def test_errors_in_a_child_are_one_line_without_traceback(tmp_path, argv, stdin, status, stderr):
    argv = [a.format(tmp=tmp_path) for a in argv]
    done = subprocess.run([*SCRIPT, *argv], input=stdin, capture_output=True, timeout=120)
    assert done.returncode == status
    assert "Traceback" not in done.stderr.decode()
    assert done.stderr.decode().splitlines()[-1] == stderr.format(tmp=tmp_path)


def test_a_closed_pipe_ends_quietly(tmp_path):
    path = tmp_path / "many.gz"
    write_segments(path, [{"n": i, "text": "y" * 100} for i in range(50_000)])
    proc = child("cat", str(path), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait(timeout=120) == 128 + signal.SIGPIPE
    assert (json.loads(first), err) == ({"n": 0, "text": "y" * 100}, b"")


def unnamed_files_supported(folder: Path) -> bool:
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except (OSError, AttributeError):
        return False


def wait_until_writing(proc: subprocess.Popen, folder: Path) -> None:
    """Waits until the child has a file of `folder` open: its output, which
    has no name while it is written."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        for fd in Path(f"/proc/{proc.pid}/fd").iterdir():
            with contextlib.suppress(OSError):
                if os.readlink(fd).startswith(f"{folder}/"):
                    return
        time.sleep(0.01)
    raise AssertionError("the child never opened its output")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
def test_an_interrupted_pack_leaves_the_old_file_intact_and_nothing_else(tmp_path, signum):
    out = tmp_path / "prev.gz"
    old = sample_gz()
    out.write_bytes(old)
    proc = child("pack", "-", "-o", str(out), stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    line = json.dumps({"text": "z" * 1000}).encode() + b"\n"
    proc.stdin.write(line * 2000)  # more than a read block: pack is under way
    proc.stdin.flush()
    wait_until_writing(proc, tmp_path)
    proc.send_signal(signum)
    status = proc.wait(timeout=60)
    err = proc.stderr.read().decode()
    proc.stdin.close()
    assert out.read_bytes() == old
    if signum == signal.SIGKILL:
        assert status == -signal.SIGKILL
    else:
        assert (status, err) == (128 + signum, "velm-coder: interrupted\n")
    if signum != signal.SIGKILL or unnamed_files_supported(tmp_path):
        # Killed outright, only an output that never had a name leaves nothing.
        assert sorted(p.name for p in tmp_path.iterdir()) == ["prev.gz"]


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed", "named"])
def test_a_name_near_the_limit_of_the_file_system_is_written(tmp_path, monkeypatch, unnamed):
    if not unnamed:
        monkeypatch.setattr(output, "_unnamed_file", lambda folder: None)
    elif not unnamed_files_supported(tmp_path):
        pytest.skip("no O_TMPFILE here")
    out = tmp_path / ("n" * 250 + ".gz")  # 253 bytes; the limit is 255
    out.write_bytes(b"old")
    done = run("pack", "-o", str(out), stdin=b'{"a": 1}')
    assert (done.status, done.err) == (0, "")
    assert gzip.decompress(out.read_bytes()) == b'[{"a": 1}]'
    assert sorted(p.name for p in tmp_path.iterdir()) == [out.name]


def test_an_unnamed_output_is_named_by_copying_where_linking_is_refused(tmp_path, monkeypatch):
    if not unnamed_files_supported(tmp_path):
        pytest.skip("no O_TMPFILE here")

    def refuse(*args, **kwargs):
        raise PermissionError(1, "Operation not permitted")

    monkeypatch.setattr(output.os, "link", refuse)
    monkeypatch.setattr(output, "_linkat_empty_path", refuse)
    out = tmp_path / "out.gz"
    out.write_bytes(b"old")
    out.chmod(0o640)
    done = run("pack", "-o", str(out), stdin=b'{"a": 1}')
    assert (done.status, done.err) == (0, "")
    assert gzip.decompress(out.read_bytes()) == b'[{"a": 1}]' and out.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.gz"]


# ---------------------------------------------------------------------------
# Outputs that are not regular files, and failing outputs
# ---------------------------------------------------------------------------


def pack_child(*argv: str, stdin: bytes = b'{"a": 1}\n{"b": 2}\n', stdout=subprocess.PIPE) -> subprocess.CompletedProcess:
    return subprocess.run([*SCRIPT, "pack", *argv], input=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=120)


def device_copy(folder: Path, name: str, original: str) -> Path:
    """A character device node like `original` (a copy made with mknod)."""
    node = folder / name
    st = os.stat(original)
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, st.st_rdev)
        os.close(os.open(node, os.O_WRONLY))
    except OSError as exc:  # not root, or a file system mounted nodev
        pytest.skip(f"cannot make or open a device node here: {exc}")
    return node


@pytest.mark.parametrize("original", ["/dev/null", "/dev/full"])
def test_a_device_is_written_in_place_never_replaced(tmp_path, original):
    node = device_copy(tmp_path, "dev", original)
    done = pack_child("-o", str(node))
    assert stat.S_ISCHR(node.lstat().st_mode) and node.stat().st_rdev == os.stat(original).st_rdev
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dev"]
    if original == "/dev/null":
        assert (done.returncode, done.stderr) == (0, b"")
    else:
        assert (done.returncode, done.stderr.decode()) == (1, f"velm-coder: {node}: No space left on device\n")


def test_a_fifo_is_written_in_place(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []

    def read() -> None:
        # Opened without waiting for a writer, then read as it comes.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(fd, True)
        with open(fd, "rb") as f:
            while not received or received[-1]:
                received.append(f.read1(65536) if select.select([f], [], [], 60)[0] else b"")

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    done = pack_child("-o", str(fifo))
    reader.join(60)
    assert (done.returncode, done.stderr) == (0, b"")
    assert gzip.decompress(b"".join(received)) == b'[{"a": 1},{"b": 2}]'
    assert stat.S_ISFIFO(fifo.lstat().st_mode)


def test_a_unix_socket_is_connected_to_and_written(tmp_path):
    path = tmp_path / "sock"
    received = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
        server.bind(str(path))
        server.listen(1)
        server.settimeout(60)

        def serve() -> None:
            with contextlib.suppress(OSError):
                conn, _ = server.accept()
                with conn:
                    received.append(b"".join(iter(lambda: conn.recv(65536), b"")))

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        done = pack_child("-o", str(path))
        thread.join(60)
    assert (done.returncode, done.stderr) == (0, b"")
    assert received and gzip.decompress(received[0]) == b'[{"a": 1},{"b": 2}]'
    assert stat.S_ISSOCK(path.lstat().st_mode)


def test_standard_output_named_as_a_file_is_written_as_the_shell_opened_it(tmp_path):
    archive = tmp_path / "archive.gz"
    for doc in (b'{"a": 1}', b'{"b": 2}'):
        with open(archive, "ab") as stdout:  # the shell's >>
            done = pack_child("-o", "/dev/stdout", stdin=doc, stdout=stdout)
        assert (done.returncode, done.stderr) == (0, b"")
    assert gzip.decompress(archive.read_bytes()) == b'[{"a": 1}][{"b": 2}]'
    assert run("check", str(archive)).out.decode().splitlines()[:2] == [
        f"{archive}: clean", "  2 documents in 2 segments (2 gzip members)",
    ]
    # Into a pipe.
    done = pack_child("-o", "/dev/stdout")
    assert (done.returncode, done.stderr) == (0, b"")
    assert gzip.decompress(done.stdout) == b'[{"a": 1},{"b": 2}]'


def test_a_regular_file_is_still_replaced_and_keeps_its_other_names_apart(tmp_path):
    out = tmp_path / "out.gz"
    out.write_bytes(b"old")
    os.link(out, tmp_path / "other.gz")
    assert pack_child("-o", str(out)).returncode == 0
    # Replaced, not written in place: the other name keeps the old content.
    assert (tmp_path / "other.gz").read_bytes() == b"old"
    assert gzip.decompress(out.read_bytes()) == b'[{"a": 1},{"b": 2}]'


def closed_pipe_run(argv: list[str], stdin: bytes) -> tuple[int, bytes]:
    """Runs the command line with a pipe on stdout whose reader takes one
    byte and goes away, as `| head -c 1` does."""
    proc = child(*argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    def feed() -> None:
        with contextlib.suppress(BrokenPipeError), proc.stdin:  # the child may end before taking it all
            proc.stdin.write(stdin)

    feeder = threading.Thread(target=feed)
    feeder.start()
    proc.stdout.read(1)
    proc.stdout.close()
    err = proc.stderr.read()
    status = proc.wait(timeout=120)
    feeder.join(60)
    return status, err


def many_documents(n: int = 30_000) -> bytes:
    return b"".join(b'{"n": %d, "text": "%s"}\n' % (i, os.urandom(40).hex().encode()) for i in range(n))


@pytest.mark.parametrize("argv", [["pack", "-o", "-"], ["pack", "-o", "/dev/stdout"], ["cat"], ["check", "-"]])
def test_a_closed_pipe_on_stdout_ends_every_command_quietly(tmp_path, argv):
    data = many_documents()
    if argv[0] == "cat":
        data = gzip.compress(b"[" + data.replace(b"\n", b",")[:-1] + b"]", 1)
    elif argv[0] == "check":
        # A report longer than a pipe holds: a line for each of many repairs.
        data = gzip.compress(b"[" + b",".join([b'{"a": x}'] * 20_000) + b"]", 1)
    status, err = closed_pipe_run(argv, data)
    assert (status, err) == (128 + signal.SIGPIPE, b"")


@pytest.mark.parametrize("argv", [["cat"], ["check", "-"], ["pack", "-o", "-"]])
def test_a_full_disk_on_stdout_is_one_line(tmp_path, argv):
    data = many_documents(5_000)
    if argv[0] != "pack":
        data = gzip.compress(b"[" + data.replace(b"\n", b",")[:-1] + b"]", 1)
    with open("/dev/full", "wb") as full:
        done = subprocess.run([*SCRIPT, *argv], input=data, stdout=full, stderr=subprocess.PIPE, timeout=120)
    assert (done.returncode, done.stderr.decode()) == (1, "velm-coder: <stdout>: No space left on device\n")


# ---------------------------------------------------------------------------
# Input that pack refuses, in one line
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, where, digits",
    [
        ('{"a": 1}\n{"b": "9999", "c": [1.5, %s]}\n', "line 2 column 26", 4301),
        ('[{"a": 1},\n {"x": -%s}]', "line 2 column 8", 5000),
    ],
)
def test_an_integer_beyond_the_host_limit_is_one_line_with_its_place(tmp_path, text, where, digits):
    source = tmp_path / "in.json"
    source.write_text(text % ("7" * digits))
    done = pack_child(str(source), "-o", str(tmp_path / "out.gz"))
    assert done.returncode == 1
    assert done.stderr.decode() == (
        f"velm-coder: {source}: {where}: document 2 has an integer of {digits:,} digits,"
        " more than the 4,300 that Python converts\n"
    )
    # A long float or a long number in a string is no integer.
    source.write_text(text.replace("%s", "1" + "0" * 5000 + ".5") + '{"s": "%s"}' % ("1" * 5000))
    if text.startswith("{"):
        assert pack_child(str(source), "-o", str(tmp_path / "out.gz")).returncode == 0


def nested(levels: int) -> str:
    """A document nested `levels` deep, its own object counting as one."""
    return '{"a": ' + "[" * (levels - 1) + "]" * (levels - 1) + "}"


def test_pack_writes_only_the_nesting_that_cat_and_check_read_back(tmp_path):
    deepest = tmp_path / "deepest.gz"
    done = pack_child("-o", str(deepest), stdin=nested(MAX_NESTING).encode())
    assert (done.returncode, done.stderr) == (0, b"")
    cat = subprocess.run([*SCRIPT, "cat", str(deepest)], capture_output=True, timeout=120)
    assert (cat.returncode, cat.stderr, cat.stdout) == (0, b"", nested(MAX_NESTING).encode() + b"\n")
    check = subprocess.run([*SCRIPT, "check", str(deepest)], capture_output=True, timeout=120)
    assert check.returncode == 0 and check.stdout.startswith(f"{deepest}: clean\n".encode())

    deeper = tmp_path / "deeper.gz"
    done = pack_child("-o", str(deeper), stdin=b'{"a": 1}\n' + nested(MAX_NESTING + 1).encode())
    assert (done.returncode, done.stderr.decode()) == (
        1, f"velm-coder: <stdin>: line 2 column 1: document 2 is nested too deeply (more than {MAX_NESTING} levels)\n"
    )
    assert not deeper.exists()
    # The limit is the readers' own: one level more, written by the library,
    # is what they cannot read.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(limit + 100)  # for this deep test stack
    try:
        deeper.write_bytes(gzip_of(json.loads(nested(MAX_NESTING + 1))))
    finally:
        sys.setrecursionlimit(limit)
    check = subprocess.run([*SCRIPT, "check", str(deeper)], capture_output=True, timeout=120)
    assert check.returncode == 1 and b"nesting too deep" in check.stdout


def gzip_of(*objects) -> bytes:
    buffer = io.BytesIO()
    Coder(Document).encode([Document.from_display(**o) for o in objects], buffer)
    return buffer.getvalue()


def test_cat_of_what_is_not_gzip_is_the_error_alone(tmp_path):
    path = tmp_path / "plain.json"
    path.write_bytes(b'[{"a": 1}]')
    done = run("cat", str(path))
    assert (done.status, done.out, done.err_lines) == (1, b"", [f"{path}: not gzip data"])


def test_cat_reads_several_files_and_goes_on_past_one_it_cannot_open(tmp_path):
    first, second = tmp_path / "1.gz", tmp_path / "2.gz"
    first.write_bytes(gzip_of({"a": 1}, {"b": 2}))
    second.write_bytes(gzip_of({"c": 3}))
    done = run("cat", str(first), str(tmp_path / "missing.gz"), "-", str(second), stdin=gzip_of({"s": 0}))
    assert done.status == 1
    assert done.out == b'{"a": 1}\n{"b": 2}\n{"s": 0}\n{"c": 3}\n'
    assert done.err_lines == [f"velm-coder: {tmp_path / 'missing.gz'}: No such file or directory"]


# ---------------------------------------------------------------------------
# The header's time, and appending
# ---------------------------------------------------------------------------


def host_gzip(name: str, data: bytes, mtime: int) -> bytes:
    """What the host's gzip writer makes of `data` under this name and time."""
    buffer = io.BytesIO()
    with gzip.GzipFile(filename=name, mode="wb", fileobj=buffer, mtime=mtime) as f:
        f.write(data)
    return buffer.getvalue()


@pytest.mark.parametrize(
    "argv, env, mtime",
    [
        (["--mtime", "1234567890"], {}, 1234567890),
        ([], {"SOURCE_DATE_EPOCH": "1700000000"}, 1700000000),
        (["--mtime", "0"], {"SOURCE_DATE_EPOCH": "1700000000"}, 0),
        (["--mtime", str((1 << 32) - 1)], {}, (1 << 32) - 1),
    ],
)
def test_the_header_time_makes_packs_of_the_same_input_identical(tmp_path, monkeypatch, sample_objects, argv, env, mtime):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    outputs = []
    for attempt in range(2):
        out = tmp_path / f"docs{attempt}" / "documents.gz"
        out.parent.mkdir()
        assert run("pack", str(SAMPLE), "-o", str(out), *argv).status == 0
        outputs.append(out.read_bytes())
    # Byte for byte what the host writes with that time, whatever the clock.
    assert outputs[0] == outputs[1] == host_gzip("documents.gz", segment_text(sample_objects), mtime)


@pytest.mark.parametrize(
    "argv, env, message",
    [
        (["--mtime", "-1"], {}, "--mtime: '-1' is not a time in whole seconds from 0 to 4294967295"),
        (["--mtime", "4294967296"], {}, "--mtime: '4294967296' is not a time"),
        (["--mtime", "1.5"], {}, "--mtime: '1.5' is not a time"),
        ([], {"SOURCE_DATE_EPOCH": "yesterday"}, "SOURCE_DATE_EPOCH: 'yesterday' is not a time"),
    ],
)
def test_a_header_time_that_is_no_time_is_a_usage_error(tmp_path, monkeypatch, argv, env, message):
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    done = run("pack", "-o", str(tmp_path / "out.gz"), *argv, stdin=b"{}")
    assert done.status == 2 and done.err_lines[-1].startswith(f"velm-coder: error: {message}")
    assert list(tmp_path.iterdir()) == []


def test_append_adds_one_segment_and_leaves_what_was_there(tmp_path):
    archive = tmp_path / "archive.gz"  # made by the first append
    for n in range(3):
        before = archive.read_bytes() if archive.exists() else b""
        done = run("pack", "--append", str(archive), "--mtime", "0", stdin=b'{"n": %d}' % n)
        assert (done.status, done.err) == (0, "")
        data = archive.read_bytes()
        assert data.startswith(before) and data[len(before):] == host_gzip(str(archive), b'[{"n": %d}]' % n, 0)
    assert run("cat", str(archive)).out == b'{"n": 0}\n{"n": 1}\n{"n": 2}\n'


def incompressible_documents(n: int) -> bytes:
    return b"".join(b'{"n": %d, "noise": "%s"}\n' % (i, os.urandom(512).hex().encode()) for i in range(n))


def test_a_failed_append_cuts_the_file_back_to_its_old_length(tmp_path):
    archive = tmp_path / "archive.gz"
    archive.write_bytes(sample_gz())
    old = archive.read_bytes()
    # A megabyte of documents reaches the file before the bad one is read.
    source = tmp_path / "in.jsonl"
    source.write_bytes(incompressible_documents(1000) + b"[1]\n")
    done = run("pack", str(source), "--append", str(archive))
    assert done.status == 1 and done.err_lines[-1].endswith("document 1,001 is an array, not a JSON object")
    assert archive.read_bytes() == old


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_an_interrupted_append_cuts_the_file_back_to_its_old_length(tmp_path, signum):
    archive = tmp_path / "archive.gz"
    archive.write_bytes(sample_gz())
    old = archive.read_bytes()
    proc = child("pack", "--append", str(archive), stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdin.write(incompressible_documents(1000))  # the input stays open: pack waits for more
    proc.stdin.flush()
    deadline = time.monotonic() + 60
    while archive.stat().st_size == len(old) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert archive.stat().st_size > len(old), "the append never began"
    proc.send_signal(signum)
    assert proc.wait(timeout=60) == 128 + signum
    proc.stdin.close()
    assert proc.stderr.read() == b"velm-coder: interrupted\n"
    assert archive.read_bytes() == old


# A child whose handlers of SIGINT and SIGTERM (those that the command line
# runs) let a wait in a read go on after they run, as SA_RESTART does. That
# is where a signal leaves a plain read that it reaches just before the read
# begins: its handler has run at the C level, the interpreter's part not yet,
# and the read waits for input that may never come.
RESUMING_READS = [
    sys.executable,
    "-c",
    "import signal, sys\n"
    "from velm_coder.cli import main as entry\n"
    "signal.signal(signal.SIGTERM, sys.modules['velm_coder.cli.main']._raise_interrupted)\n"
    "for s in (signal.SIGINT, signal.SIGTERM):\n"
    "    signal.siginterrupt(s, False)\n"
    "sys.exit(entry(prog='velm-coder'))\n",
]


def waits_for_input(pid: int) -> bool:
    """Whether the child's main thread has been asleep for a while (waiting
    for input, once it has taken all there is)."""
    for _ in range(20):
        with open(f"/proc/{pid}/task/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] != "S":
                return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("command", ["pack", "cat"])
def test_a_signal_ends_a_wait_for_input_that_a_read_would_resume(tmp_path, signum, command):
    archive = tmp_path / "archive.gz"
    archive.write_bytes(sample_gz())
    old = archive.read_bytes()
    args = ["pack", "--append", str(archive)] if command == "pack" else ["cat"]
    proc = subprocess.Popen(
        [*RESUMING_READS, *args], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        env=dict(os.environ), preexec_fn=default_signals,
    )
    try:
        proc.stdin.write(b'{"n": 1}\n' * 100 if command == "pack" else old[: len(old) // 2])
        proc.stdin.flush()  # and left open
        deadline = time.monotonic() + 60
        while not waits_for_input(proc.pid):
            assert time.monotonic() < deadline, "the child never waited for input"
        proc.send_signal(signum)
        assert proc.wait(timeout=30) == 128 + signum
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
    assert proc.stderr.read() == b"velm-coder: interrupted\n"
    assert archive.read_bytes() == old


def test_a_waiting_input_hands_out_what_it_read_without_waiting_again():
    """Reads of any size from a pipe left open: bytes that the last read of
    the stream brought in are handed out without a wait (a wait watches
    the descriptor, which has nothing more to give), and read(n) goes on
    to n bytes across the writes."""
    from velm_coder.cli.base import signal_wakeup

    r, w = os.pipe()
    got = []
    with open(r, "rb") as stream, signal_wakeup():
        waiting = inputs.waiting(stream)
        assert isinstance(waiting, inputs.WaitingInput)
        os.write(w, b"abcdefgh")

        def reads():
            got.append(waiting.read1(2))
            got.append(waiting.read(3))
            got.append(waiting.read1(10))
            got.append(waiting.read(4))  # across the next write
            got.append(waiting.read())  # to the end

        reader = threading.Thread(target=reads, daemon=True)
        reader.start()
        deadline = time.monotonic() + 30
        while len(got) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert got == [b"ab", b"cde", b"fgh"]  # none waited for the pipe
        os.write(w, b"ij")
        time.sleep(0.05)
        os.write(w, b"klmn")
        os.close(w)
        reader.join(30)
    assert got == [b"ab", b"cde", b"fgh", b"ijkl", b"mn"]


def test_append_waits_for_the_lock_of_another_writer(tmp_path):
    archive = tmp_path / "archive.gz"
    archive.write_bytes(sample_gz())
    old = archive.read_bytes()
    with open(archive, "ab") as other:
        fcntl.flock(other, fcntl.LOCK_EX)
        proc = child("pack", "--append", str(archive), stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(b'{"late": true}\n')
        proc.stdin.close()
        with pytest.raises(subprocess.TimeoutExpired):
            proc.wait(timeout=1)
        # The other writer appends while it holds the lock; nothing of the
        # waiting one is in the file meanwhile.
        other.write(gzip_of({"first": True}))
        other.flush()
        assert archive.stat().st_size == len(old) + len(gzip_of({"first": True}))
    assert proc.wait(timeout=60) == 0, proc.stderr.read()
    assert run("cat", str(archive)).out.decode().splitlines()[-2:] == ['{"first": true}', '{"late": true}']


# ---------------------------------------------------------------------------
# Damage: check reads on, cat stops unless asked to salvage
# ---------------------------------------------------------------------------


def crashed_then_whole() -> tuple[bytes, bytes]:
    """A writer that died after three append_content calls (what it had
    written by then), followed by a writer that appended a whole segment."""
    rnd = random.Random(5)
    f = io.BytesIO()
    coder = Coder(Document)
    for i in range(3):
        coder.append_content(Document(id=i, text="".join(rnd.choice("abcd efgh") for _ in range(100_000))), f)
    crashed = f.getvalue()
    coder.write_io = None  # what was written so far stays as it is
    whole = io.BytesIO()
    Coder(Document).encode([Document(id=10), Document(id=11)], whole)
    return crashed, whole.getvalue()


@pytest.mark.parametrize("salvage", [False, True])
def test_cat_stops_at_damage_unless_salvaging(tmp_path, salvage):
    crashed, whole = crashed_then_whole()
    path = tmp_path / "crashed.gz"
    path.write_bytes(crashed + whole)
    done = subprocess.run([*SCRIPT, "cat", *(["--salvage"] if salvage else []), str(path)], capture_output=True, timeout=120)
    assert done.returncode == 1 and b"Traceback" not in done.stderr
    ids = [json.loads(line)["id"] for line in done.stdout.splitlines()]
    err = done.stderr.decode().splitlines()
    assert ids[: len(ids) - 2 * salvage] == list(range(len(ids) - 2 * salvage))  # the first writer's, in order
    if salvage:
        assert ids[-2:] == [10, 11]
        assert err[0] == f"{path}: {len(ids)} documents read from 2 segments"
        assert any(line.startswith(f"{path}: segment 1, record ") for line in err)
    else:
        assert 10 not in ids
        assert err[-1] == f"{path}: the rest of the file cannot be read past the damaged member (--salvage reads on)"


def test_check_reads_on_after_damage_and_garbage(tmp_path):
    crashed, whole = crashed_then_whole()
    path = tmp_path / "crashed.gz"
    garbage = b"not gzip at all"
    path.write_bytes(crashed + whole + garbage + whole)
    done = subprocess.run([*SCRIPT, "check", str(path)], capture_output=True, timeout=120)
    report = done.stdout.decode().splitlines()
    assert done.returncode == 1 and report[0] == f"{path}: NOT clean"
    assert report[1].endswith("in 3 segments (3 gzip members)")
    assert "  NOT every CRC-32 and length holds" in report
    assert f"  segment 2 found at offset {len(crashed):,}" in report
    assert f"  segment 3 found at offset {len(crashed) + len(whole) + len(garbage):,} after {len(garbage)} bytes skipped" in report
    assert any(line.startswith("  segment 1, record ") for line in report)


def test_two_writers_at_once_are_both_read_back_when_salvaging(tmp_path):
    class Shared(io.BytesIO):
        pass

    shared = Shared()
    a, b = Coder(Document), Coder(Document)
    for i in range(100):
        a.append_content(Document(id=i), shared)
        b.append_content(Document(id=1000 + i), shared)
    a.encode([], shared)
    b.encode([], shared)
    path = tmp_path / "both.gz"
    path.write_bytes(shared.getvalue())
    report = run("check", str(path)).out.decode().splitlines()
    assert report[0] == f"{path}: NOT clean" and report[1] == "  200 documents in 3 segments (3 gzip members)"
    assert any(line.endswith("compressed data without a gzip header of its own") for line in report)
    done = run("cat", "--salvage", str(path))
    assert done.status == 1
    assert sorted(json.loads(line)["id"] for line in done.out.splitlines()) == [*range(100), *range(1000, 1100)]
