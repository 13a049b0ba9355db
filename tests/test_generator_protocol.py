"""The generators of the reading methods follow the host's generator protocol.

Each is compared with a host generator that has not started and has no
handlers of its own: what a reading method's generator does at a request
before its first value is what that generator does.
"""

import collections.abc
import re
import sys
import weakref

import pytest

from support import failure, outcome


def host_generator(*args):
    yield "never reached by these tests"


class Spy:
    """A file object that records every use; the generators must not touch it
    before the first request."""

    def __init__(self):
        object.__setattr__(self, "uses", [])

    def __getattribute__(self, name):
        if name != "uses":
            object.__getattribute__(self, "uses").append(name)
        return object.__getattribute__(self, name)

    def __bool__(self):
        self.uses.append("__bool__")
        return True

    def __len__(self):
        self.uses.append("__len__")
        return 1


READERS = {
    "parse_content": lambda coder, f: coder.parse_content(f),
    "io_to_record": lambda coder, f: coder.io_to_record(f),
    "io_to_utf8": lambda coder, f: type(coder).io_to_utf8(f),
    "io_to_utf8 via instance": lambda coder, f: coder.io_to_utf8(f),
}


@pytest.fixture(params=list(READERS))
def make_generator(request, Coder, Document):
    coder = Coder(Document)
    return lambda file_obj=None: READERS[request.param](coder, file_obj)


class Thrown(Exception):
    pass


INSTANCE = Thrown("instance")

OPERATIONS = {
    "send 1": lambda g: g.send(1),
    "send object": lambda g: g.send(object()),
    "close": lambda g: g.close(),
    "throw class": lambda g: g.throw(Thrown),
    "throw class, value": lambda g: g.throw(Thrown, "value"),
    "throw class, args tuple": lambda g: g.throw(Thrown, ("a", 1)),
    "throw class, instance": lambda g: g.throw(Exception, INSTANCE),
    "throw class, foreign instance": lambda g: g.throw(ValueError, INSTANCE),
    "throw instance": lambda g: g.throw(INSTANCE),
    "throw instance, value": lambda g: g.throw(INSTANCE, 1),
    "throw instance, None, None": lambda g: g.throw(INSTANCE, None, None),
    "throw StopIteration": lambda g: g.throw(StopIteration),
    "throw StopIteration(5)": lambda g: g.throw(StopIteration(5)),
    "throw GeneratorExit": lambda g: g.throw(GeneratorExit),
    "throw KeyboardInterrupt": lambda g: g.throw(KeyboardInterrupt),
    "throw with traceback": lambda g: g.throw(Thrown, None, sys.exc_info()[2] or _traceback()),
    "throw non-exception": lambda g: g.throw(1),
    "throw non-exception class": lambda g: g.throw(int),
    "throw bad traceback": lambda g: g.throw(Thrown, None, 1),
    "throw no arguments": lambda g: g.throw(),
    "throw four arguments": lambda g: g.throw(Thrown, None, None, 4),
    "throw failing constructor": lambda g: g.throw(UnicodeDecodeError, "x"),
}
# Requests that only finished generators may receive here (a new one would
# start running its body).
AFTER_FINISH = {
    "next": lambda g: next(g),
    "__next__": lambda g: g.__next__(),
    "send None": lambda g: g.send(None),
}


def _traceback():
    try:
        raise RuntimeError
    except RuntimeError as exc:
        return exc.__traceback__


def raised(exc):
    """The exception a request raised, with its chaining and identity."""
    return (*failure(exc), type(exc.__cause__), type(exc.__context__), exc is INSTANCE, exc.__suppress_context__)


def request_outcome(operation, generator):
    # GeneratorExit, KeyboardInterrupt and StopIteration come out of these requests too.
    return outcome(operation, generator, catch=BaseException, describe=raised)


SEQUENCES = (
    [(op,) for op in OPERATIONS]
    + [
        (first, then)
        for first in ("close", "throw class", "throw StopIteration", "throw instance")
        for then in list(OPERATIONS) + list(AFTER_FINISH)
    ]
    # Refused sends leave the generator just started.
    + [("send 1", then) for then in OPERATIONS]
)


@pytest.mark.parametrize("sequence", SEQUENCES, ids=" then ".join)
def test_matches_host_generator(make_generator, sequence):
    ours, theirs = make_generator(), host_generator()
    table = {**OPERATIONS, **AFTER_FINISH}
    for step in sequence:
        assert request_outcome(table[step], ours) == request_outcome(table[step], theirs), step


@pytest.mark.parametrize("thrown", [Thrown, Thrown("fresh"), StopIteration], ids=["class", "instance", "stop"])
def test_throw_while_handling_an_exception(make_generator, thrown):
    """The thrown exception's chaining, and what becomes of the exception
    being handled, are the host's."""
    results = []
    for generator in (make_generator(), host_generator()):
        try:
            raise KeyError("handled")
        except KeyError as handled:
            try:
                generator.throw(thrown)
            except BaseException as exc:
                results.append(
                    (type(exc), exc.__context__ is handled, type(exc.__context__), type(exc.__cause__),
                     handled.__context__, exc.__traceback__ is not None)
                )
    assert results[0] == results[1]


def test_generator_object(make_generator, Coder, reference_coder):
    generator = make_generator()
    assert isinstance(generator, collections.abc.Generator)
    assert isinstance(generator, collections.abc.Iterator)
    assert iter(generator) is generator
    assert generator.gi_running is False
    assert weakref.ref(generator)() is generator
    for method in ("__next__", "send", "throw", "close"):
        assert callable(getattr(generator, method))


@pytest.mark.parametrize("name", ["parse_content", "io_to_record", "io_to_utf8"])
def test_names_and_repr_like_python(Coder, Document, reference_coder, name):
    ours = getattr(Coder(Document), name)(None)
    theirs = getattr(reference_coder.Coder(Document), name)(None)
    assert (ours.__name__, ours.__qualname__) == (theirs.__name__, theirs.__qualname__) == (name, f"Coder.{name}")

    def strip_address(text):
        return re.sub(r" at 0x[0-9a-f]+>$", ">", text)

    assert strip_address(repr(ours)) == strip_address(repr(theirs)) == f"<generator object Coder.{name}>"


def test_calling_reads_nothing(make_generator):
    spy = Spy()
    generator = make_generator(spy)
    assert spy.uses == []
    generator.close()
    del generator
    generator = make_generator(spy)
    del generator  # dropped while never started
    generator = make_generator(spy)
    with pytest.raises(Thrown):
        generator.throw(Thrown)
    assert spy.uses == []


def test_each_call_is_a_new_generator(make_generator):
    first, second = make_generator(), make_generator()
    assert first is not second
    first.close()
    with pytest.raises(Thrown):
        second.throw(Thrown)
    with pytest.raises(StopIteration):
        next(first)
