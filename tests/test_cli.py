"""The command line: pack, cat and check, in-process (through main() with
stream objects) and as a child process (exit status, stderr, signals)."""

from __future__ import annotations

import gzip
import io
import json
import os
import random
import signal
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import pytest

from velm_coder import cli
from velm_coder.cli import inputs, progress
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
        (["pack", str(source)], "the following arguments are required: -o/--output"),
        (["pack", str(source), "-o", str(source)], f"{source}: is also an input; refusing to overwrite it"),
        (["pack", str(tmp_path / "link.json"), "-o", str(source)], "is also an input"),
        (["pack", str(source), "-o", str(tmp_path / "hard.json")], "is also an input"),
        (["pack", str(source), "-o", str(tmp_path)], f"{tmp_path}: is a directory"),
        (["pack", "-", "-", "-o", str(tmp_path / "x.gz")], "stdin ('-') can be read only once"),
        (["cat", "a", "b"], "unrecognized arguments: b"),
        (["check"], "the following arguments are required: FILE"),
    ]
    for argv, message in cases:
        done = run(*argv)
        assert done.status == 2, argv
        assert len(done.err_lines) <= 2 and done.err_lines[0].startswith(("usage: velm-coder", "velm-coder: error: "))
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
    shown = "packing: 1,234 documents, 4.0 MB (2.0 MB/s)"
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


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_every_command_shows_progress_on_a_terminal(tmp_path, monkeypatch):
    monkeypatch.setattr(progress, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(progress, "PROGRESS_INTERVAL", 0.0)
    out = tmp_path / "out.gz"
    stdin = b"".join(b'{"n": %d}\n' % i for i in range(3))
    shown = {}
    for argv in (["pack", "-", "-o", str(out)], ["cat", str(out)], ["check", str(out)]):
        err = Terminal()
        status = cli.main(argv, stdin=io.BytesIO(stdin), stdout=io.BytesIO(), stderr=err)
        assert status == 0
        shown[argv[0]] = err.getvalue()
    assert "\rpacking: 3 documents, 0.0 MB (" in shown["pack"]
    assert shown["pack"].endswith(f"\r{out}: 3 documents packed into {out.stat().st_size} bytes\n")
    assert "\rreading: 3 documents, " in shown["cat"] and shown["cat"].endswith("\r")
    assert f"\rchecking {out}: 3 documents, " in shown["check"] and shown["check"].endswith("\r")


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
        (["pack", "-o", "{tmp}/out.gz"], b"[" * 100_000, 1, "velm-coder: <stdin>: line 1 column 2: document 1 is nested too deeply"),
        (["pack", "-o", "{tmp}/out.gz"], b"\xff", 1, "velm-coder: <stdin>: not UTF-8 text: byte 0xff at byte offset 0"),
        (["pack", "-o", "{tmp}/no/out.gz"], b"{}", 1, "velm-coder: {tmp}/no/out.gz: No such file or directory"),
        (["cat"], b"junk", 1, "<stdin>: not gzip data"),
        (["pack"], b"", 2, "velm-coder: error: the following arguments are required: -o/--output"),
    ],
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


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
def test_an_interrupted_pack_leaves_the_old_file_intact(tmp_path, signum):
    out = tmp_path / "prev.gz"
    old = sample_gz()
    out.write_bytes(old)
    proc = child("pack", "-", "-o", str(out), stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    line = json.dumps({"text": "z" * 1000}).encode() + b"\n"
    proc.stdin.write(line * 2000)  # more than a read block: pack is under way
    proc.stdin.flush()
    deadline = time.monotonic() + 60
    while not leftovers(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert leftovers(tmp_path), "the temporary output never appeared"
    proc.send_signal(signum)
    status = proc.wait(timeout=60)
    err = proc.stderr.read().decode()
    proc.stdin.close()
    assert out.read_bytes() == old
    if signum == signal.SIGKILL:
        assert status == -signal.SIGKILL
    else:
        assert (status, err) == (128 + signum, "velm-coder: interrupted\n")
        assert leftovers(tmp_path) == []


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
