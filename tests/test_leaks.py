"""Memory and reference leaks of construction, introspection and generators.

The checker itself is conftest.assert_no_leak (fixture ``assert_no_leak``);
the first tests show that it catches each kind of leak it claims to.
"""

import ctypes
import inspect

import pytest


# -- the checker catches leaks ----------------------------------------------


def test_checker_catches_leaked_objects(assert_no_leak):
    if not assert_no_leak.measures_objects:
        pytest.skip("objects come from the C allocator here (PYTHONMALLOC=malloc)")
    kept = []
    with pytest.raises(AssertionError, match="allocated blocks"):
        assert_no_leak(lambda: kept.append(object()), rounds=500)


def test_checker_catches_leaked_references(assert_no_leak):
    target = object()
    with pytest.raises(AssertionError, match="references to"):
        assert_no_leak(lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(target)), rounds=500, track=[target])
    with pytest.raises(AssertionError, match="references to None"):
        assert_no_leak(lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(None)), rounds=500)


def test_checker_catches_native_heap_leaks(assert_no_leak):
    if not assert_no_leak.measures_c_heap:
        pytest.skip("the C heap cannot be measured here (no glibc mallinfo2, or a sanitizer's allocator)")
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    with pytest.raises(AssertionError, match="C heap bytes"):
        assert_no_leak(lambda: libc.malloc(64), rounds=500)


def test_checker_passes_clean_code(assert_no_leak):
    assert_no_leak(lambda: [object() for _ in range(10)], rounds=500)


# -- construction -------------------------------------------------------------


class Boom(Exception):
    pass


class BadTruth:
    def __bool__(self):
        raise Boom


class BadEq:
    def __eq__(self, other):
        raise Boom

    __hash__ = object.__hash__


class BadFormat:
    def __format__(self, format_spec):
        raise Boom


def failing(call, *errors):
    def run():
        try:
            call()
        except errors:
            pass
        else:
            raise AssertionError("expected a failure")

    return run


def test_construction_success(assert_no_leak, Coder, Document):
    encode, fmt = "gzip", "record"
    assert_no_leak(lambda: Coder(Document), track=[Document, Coder, encode])
    assert_no_leak(lambda: Coder(doc_class=Document, data_encode=encode, data_format=fmt), track=[Document, encode, fmt])
    instance = Coder.__new__(Coder)
    assert_no_leak(lambda: instance.__init__(Document), track=[Document, instance])


@pytest.mark.parametrize(
    "args, errors",
    [
        (("zip",), TypeError),
        (("gzip", "csv"), TypeError),
        ((5, "csv"), TypeError),
        ((BadTruth(),), Boom),
        ((BadEq(),), Boom),
        ((BadFormat(),), Boom),
    ],
    ids=["encode", "format", "number", "truth", "eq", "format text"],
)
def test_construction_failure(assert_no_leak, Coder, Document, args, errors):
    assert_no_leak(failing(lambda: Coder(Document, *args), errors), track=[Document, *args])


def test_construction_failure_in_subclass(assert_no_leak, Coder, Document):
    class Sub(Coder):
        @property
        def supported_formats(self):
            raise Boom

    class BadName(Coder):
        @property
        def __class__(self):
            raise Boom

    assert_no_leak(failing(lambda: Sub(Document), Boom), track=[Sub, Document])
    assert_no_leak(failing(lambda: BadName(Document, "zip"), Boom), track=[BadName])


def test_argument_binding_failures(assert_no_leak, Coder, Document):
    assert_no_leak(failing(lambda: Coder(), TypeError), track=[Coder])
    assert_no_leak(failing(lambda: Coder(Document, colour=1), TypeError), track=[Document])
    assert_no_leak(failing(lambda: Coder(Document, 1, 2, 3), TypeError), track=[Document])
    assert_no_leak(failing(lambda: Coder(Document, doc_class=Document), TypeError), track=[Document])


# -- introspection ------------------------------------------------------------


def test_introspection(assert_no_leak, Coder):
    names = ["__init__", "encode", "append_content", "parse_content", "io_to_utf8", "io_to_record"]
    coder = Coder.__new__(Coder)

    def look():
        for name in names:
            method = getattr(Coder, name)
            inspect.signature(method)
            inspect.signature(getattr(coder, name))
            inspect.isgeneratorfunction(method)
            inspect.getdoc(method)
            raw = vars(Coder)[name]
            func = raw.__func__ if isinstance(raw, classmethod) else raw
            func.__objclass__, func.__code__, func.__annotations__, func.__defaults__, repr(func)
            func.__reduce__()

    assert_no_leak(look, rounds=1500, track=[Coder, coder])


# -- generators ---------------------------------------------------------------


class Thrown(Exception):
    pass


def test_generators(assert_no_leak, Coder, Document):
    coder = Coder(Document)
    file_obj = object()

    def create_and_drop():
        coder.parse_content(file_obj)
        coder.io_to_record(file_obj)
        Coder.io_to_utf8(file_obj)

    def create_and_close():
        for generator in (coder.parse_content(file_obj), coder.io_to_record(file_obj), coder.io_to_utf8(file_obj)):
            generator.close()
            generator.close()

    def protocol():
        generator = coder.parse_content(file_obj)
        for call in (lambda: generator.send(1), lambda: generator.throw(1), lambda: generator.throw(Thrown, None, 1)):
            try:
                call()
            except TypeError:
                pass
        for thrown in (Thrown, Thrown("x"), StopIteration):
            try:
                coder.io_to_record(file_obj).throw(thrown)
            except (Thrown, RuntimeError):
                pass
        try:
            next(generator)
        except Exception:  # the reading itself is tested elsewhere
            pass
        try:
            next(generator)
        except StopIteration:
            pass

    for fn in (create_and_drop, create_and_close, protocol):
        assert_no_leak(fn, track=[coder, file_obj, Coder])
