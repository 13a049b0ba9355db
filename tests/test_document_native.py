"""The native Document against the same class written in Python
(velm_engine._pydocument): every probe runs on both classes and must give the
same outcome, value or exception type and message. Then what only the
native class has to show: its place in the package, its garbage collection,
and the few deliberate differences."""

import copy
import gc
import inspect
import io
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import weakref
from collections.abc import Mapping, MutableMapping

import pytest

from velm_coder.coder import Coder
from velm_engine import _document, _pydocument, document

NATIVE = document.Document
PYTHON = _pydocument.Document


def outcome(fn, *args):
    """What calling fn gives: ("value", its shape) or ("raise", type, message)."""
    try:
        return ("value", shape(fn(*args)))
    except Exception as exc:  # noqa: BLE001 - every outcome is compared
        return ("raise", type(exc).__name__, str(exc))


def shape(value):
    """A value as comparable between the two classes: documents, classes and
    views by their names and contents."""
    if isinstance(value, (NATIVE, PYTHON)):
        try:
            fields = dict(value._fields)
        except AttributeError:
            fields = None
        return ("document", type(value).__name__, shape(fields))
    if isinstance(value, type):
        return ("class", value.__name__)
    if isinstance(value, (list, tuple)):
        return type(value)(shape(v) for v in value)
    if isinstance(value, dict):
        return {k: shape(v) for k, v in value.items()}
    if type(value).__module__ == "collections.abc":  # KeysView(doc) ...
        return (type(value).__name__, [shape(v) for v in value])
    return value


def assert_same(probe, *args):
    ours, theirs = outcome(probe, NATIVE, *args), outcome(probe, PYTHON, *args)
    assert ours == theirs


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Key(str):
    pass


def half_built(D):
    return D.__new__(D)


PROBES = {
    # construction
    "construct": lambda D: D(id=1, title="Tea", _draft=True),
    "construct positional": lambda D: D(1),
    "construct any names": lambda D: D(**{"a b": 1, "self": 2, "cls": 3, "": 4}),
    "construct non-str keyword": lambda D: D(**{1: 2}),
    "construct through type.__call__": lambda D: type.__call__(D, a=1),
    "init again": lambda D: (lambda d: (d.__init__(b=2), d, d._runtime))(D(a=1)),
    "init positional": lambda D: D.__init__(D(), 1, 2),
    "from_display": lambda D: D.from_display(cls=1, self=2, show_hidden=3),
    "from_display positional": lambda D: D.from_display({"a": 1}),
    "from_display on an instance": lambda D: D(x=1).from_display(a=1),
    "from_display of the descriptor": lambda D: [
        D.__dict__["from_display"].__get__(*args)(a=1) for args in ((None, D), (D(),), (None, dict), (D(), type(None)))
    ],
    "from_display bound to a non-class": lambda D: D.__dict__["from_display"].__get__(None, 5)(a=1),
    "from_display bound to nothing": lambda D: D.__dict__["from_display"].__get__(None, None),
    "from_display looked up anew": lambda D: (D.from_display.__self__ is D, D().from_display.__self__ is D),
    # the coder's contract
    "display": lambda D: D(a=1, _b=2, c=3).get_display_data(),
    "display all": lambda D: D(a=1, _b=2, c=3).get_display_data(show_hidden=True),
    "display positional": lambda D: D(a=1, _b=2).get_display_data(1),
    "display false values": lambda D: [D(_b=2).get_display_data(v) for v in (0, "", None, [], False)],
    "display unknown keyword": lambda D: D().get_display_data(hidden=True),
    "display too many": lambda D: D().get_display_data(True, False),
    "display twice": lambda D: D().get_display_data(True, show_hidden=True),
    "display self keyword": lambda D: D().get_display_data(self=1),
    "display bad truth": lambda D: D().get_display_data(show_hidden=BadBool()),
    "display is new": lambda D: (lambda d: d.get_display_data(True) is not d.get_display_data(True))(D()),
    "display str subclass names": lambda D: D(**{Key("_a"): 1, Key("b"): 2}).get_display_data(),
    "runtime is fresh": lambda D: (lambda d: (d._runtime, d._runtime is d._runtime))(D(a=1)),
    "runtime assigned": lambda D: (lambda d: (setattr(d, "_runtime", 5), d._runtime))(D()),
    "runtime deleted": lambda D: (lambda d: (delattr(d, "_runtime"), d._runtime))(D()),
    "runtime deleted twice": lambda D: (lambda d: (delattr(d, "_runtime"), delattr(d, "_runtime")))(D()),
    # hidden fields
    "is_hidden": lambda D: [D.is_hidden("_x"), D.is_hidden("x"), D.is_hidden(""), D().is_hidden(name="_")],
    "is_hidden non-str": lambda D: D.is_hidden(1),
    "is_hidden no argument": lambda D: D.is_hidden(),
    "is_hidden two": lambda D: D.is_hidden("a", "b"),
    "hidden_fields": lambda D: D(a=1, _b=2, _c=3).hidden_fields(),
    "hidden_fields argument": lambda D: D().hidden_fields(1),
    "non-str field name met": lambda D: (lambda d: (d._fields.__setitem__(1, 2), d.hidden_fields()))(D()),
    # mapping
    "getitem": lambda D: D(a=1)["a"],
    "getitem missing": lambda D: D()["x"],
    "getitem tuple key": lambda D: D()[(1, 2)],
    "getitem unhashable": lambda D: D()[[]],
    "setitem": lambda D: (lambda d: (d.__setitem__("b", 2), d))(D(a=1)),
    "setitem non-str": lambda D: D().__setitem__(1, 2),
    "setitem str subclass": lambda D: (lambda d: (d.__setitem__(Key("k"), 1), d))(D()),
    "delitem": lambda D: (lambda d: (d.__delitem__("a"), d))(D(a=1, b=2)),
    "delitem missing": lambda D: D().__delitem__("x"),
    "delitem non-str": lambda D: D().__delitem__(1),
    "contains": lambda D: ("a" in D(a=1), "b" in D(a=1), 1 in D()),
    "contains unhashable": lambda D: [] in D(),
    "len bool iter": lambda D: (len(D(a=1)), bool(D()), list(D(b=1, a=2))),
    "get": lambda D: (D(a=1).get("a"), D().get("a"), D().get("a", 5), D().get(name="a", default=3)),
    "get missing name": lambda D: D().get(),
    "get too many": lambda D: D().get(1, 2, 3),
    "get unknown keyword": lambda D: D().get(x=1),
    "get twice": lambda D: D().get("a", name="a"),
    # keywords are checked before the count of positional arguments
    "get too many, unknown keyword": lambda D: D().get(1, 2, 3, bogus=1),
    "get too many, keyword again": lambda D: D().get(1, 2, 3, name=1),
    "get keyword of a str subclass": lambda D: D(a=1).get(**{Key("name"): "a"}),
    "display too many, unknown keyword": lambda D: D().get_display_data(1, 2, x=1),
    "get unhashable": lambda D: D().get([]),
    "keys items values": lambda D: (lambda d: (d.keys(), d.items(), d.values(), "a" in d.keys()))(D(a=1, b=[2])),
    "pop": lambda D: (lambda d: (d.pop("a"), d.pop("x", 0), d))(D(a=1, b=2)),
    "pop missing": lambda D: D().pop("x"),
    "popitem": lambda D: (lambda d: (d.popitem(), d))(D(a=1, b=2)),
    "popitem empty": lambda D: D().popitem(),
    "clear": lambda D: (lambda d: (d.clear(), d))(D(a=1, b=2)),
    "setdefault": lambda D: (lambda d: (d.setdefault("a", 5), d.setdefault("b", 6), d))(D(a=1)),
    "update": lambda D: (lambda d: (d.update({"b": 2}, c=3), d.update([("d", 4)]), d))(D(a=1)),
    "update non-str": lambda D: D().update({1: 2}),
    "reversed": lambda D: reversed(D()),
    "mapping pattern": lambda D: _match(D(a=1, b=2)),
    "abc": lambda D: (isinstance(D(), MutableMapping), isinstance(D(), Mapping), issubclass(D, MutableMapping)),
    "class_getitem": lambda D: (D[int].__origin__ is D, D[int].__args__),
    # attributes
    "field attribute": lambda D: D(title="Tea").title,
    "method wins": lambda D: (D(items=1).items.__name__, D(get=1)["get"]),
    "missing attribute": lambda D: D(a=1).missing,
    "dunder is no field": lambda D: getattr(D(**{"__x": 1}), "__x"),
    "own slots are no fields": lambda D: getattr(D(_fields=1, _runtime=2), "_fields"),
    "getattr method": lambda D: (D(a=1).__getattr__("a"), D().__getattr__(name="b")),
    "getattr method non-str": lambda D: D().__getattr__(3),
    "set unknown attribute": lambda D: setattr(D(), "x", 1),
    "class assignment": lambda D: [outcome(setattr, D(a=1), "__class__", c) for c in (dict, D, type("S", (D,), {}))],
    "class deletion": lambda D: delattr(D(), "__class__"),
    "fields reassigned": lambda D: (lambda d: (setattr(d, "_fields", {"x": 1}), d["x"], d.x))(D()),
    "fields deleted": lambda D: (lambda d: (delattr(d, "_fields"), d._fields))(D()),
    "weakref": lambda D: weakref.ref(D()),
    "dir": lambda D: sorted(set(dir(D(a=1, b_c=2, **{"x y": 3}))) - {"__abstractmethods__", "_abc_impl", "__orig_bases__"}),
    "dir non-str name": lambda D: (lambda d: (d._fields.__setitem__(1, 2), dir(d)))(D()),
    # value semantics
    "equal": lambda D: (D(a=1, b=2) == D(b=2, a=1), D(a=1) != D(a=1), D(a=1) == D(a=2), D(a=1) != D(a=2)),
    "equal to others": lambda D: (D(a=1) == {"a": 1}, D(a=1) != {"a": 1}, D().__eq__({}), D() == None),  # noqa: E711
    "eq and ne called": lambda D: [
        outcome(call)
        for call in (
            lambda: D(a=1).__eq__(D(a=1)),
            lambda: D(a=1).__eq__(other=D(a=2)),
            lambda: D.__eq__(D(), other={}),
            lambda: D.__eq__(self=D(), other=D()),
            lambda: D.__eq__(1, D()),
            lambda: D.__eq__({}, 1),
            lambda: D().__eq__(),
            lambda: D().__eq__(D(), 1),
            lambda: D().__eq__(D(), other=D()),
            lambda: D().__eq__(x=1),
            lambda: D.__eq__(),
            lambda: D(a=1).__ne__(D(a=2)),
            lambda: D.__ne__(D(), D()),
            lambda: D.__ne__(1, D()),
            lambda: D().__ne__({}),
            lambda: D().__ne__(),
            lambda: D().__ne__(D(), 1),
            lambda: D().__ne__(other=D()),
            lambda: D.__ne__(),
            lambda: type("Sub", (D,), {"__eq__": lambda s, o: "own"})().__ne__(D()),
            lambda: [(f.__name__, f.__qualname__) for f in (D.__eq__, D.__ne__)],
            lambda: [str(_plain(inspect.signature(f))) for f in (D.__eq__, D.__ne__, D().__eq__, D().__ne__)],
        )
    ],
    "order": lambda D: D() < D(),
    "hash": lambda D: hash(D()),
    "repr": lambda D: [repr(D(**f)) for f in REPR_FIELDS],
    "repr recursive": lambda D: (lambda d: (d.__setitem__("me", [d, {"d": d}]), repr(d)))(D(a=1)),
    "repr non-str name": lambda D: (lambda d: (d._fields.__setitem__(1, 2), repr(d)))(D()),
    "repr value error": lambda D: repr(D(a=BadRepr())),
    "copy": lambda D: (lambda d: (d.copy(), copy.copy(d), copy.deepcopy(d), d.__copy__()))(D(a=[1], _b=2)),
    "copy argument": lambda D: D().copy(1),
    "getstate setstate": lambda D: (lambda d: (d.__getstate__(), d.__setstate__([("x", 1)]), d, d._runtime))(D(a=1)),
    "setstate bad": lambda D: D().__setstate__(5),
    "setstate missing": lambda D: D().__setstate__(),
    "pickle": lambda D: [(lambda d: (d, d._runtime))(pickle.loads(pickle.dumps(D(a=1, _b=[2]), p)))
                         for p in range(pickle.HIGHEST_PROTOCOL + 1)],
    # a half-built document: object.__new__ without __init__
    "half-built": lambda D: [outcome(op, half_built(D)) for op in HALF_BUILT_OPS],
    # introspection
    "docstrings": lambda D: [inspect.getdoc(D)] + [inspect.getdoc(getattr(D, m)) for m in METHODS],
    "method signatures": lambda D: [str(_plain(inspect.signature(getattr(D(), m)))) for m in METHODS],
    "class signature": lambda D: str(_plain(inspect.signature(D))),
    "names": lambda D: [(getattr(D, m).__name__, getattr(D, m).__qualname__) for m in METHODS],
    "slots": lambda D: D.__slots__,
    "class attribute": lambda D: setattr(D, "probe_attribute", 1) or D().probe_attribute,
}

METHODS = ["get_display_data", "from_display", "is_hidden", "hidden_fields", "get", "copy"]

REPR_FIELDS = [
    {},
    {"id": 1, "title": "Tea", "_draft": True},
    {"a b": 1, "c": [1]},
    {"class": 1},
    {"match": 1, "_": 2, "café": "ü"},  # soft keywords and non-ASCII names are keywords
    {"a": 1, "1a": 2},
    {"nested": {"d": 1}, "s": "it's"},
]

HALF_BUILT_OPS = [
    len, repr, iter, bool, list,
    lambda d: d["a"],
    lambda d: d.__setitem__("a", 1),
    lambda d: "a" in d,
    lambda d: d.get("a"),
    lambda d: d.get_display_data(),
    lambda d: d.get_display_data(show_hidden=True),
    lambda d: d.hidden_fields(),
    lambda d: d._runtime,
    lambda d: d._fields,
    lambda d: d.title,
    lambda d: d == d,
    lambda d: d.copy(),
    lambda d: d.__getstate__(),
]


class BadRepr:
    def __repr__(self):
        raise ValueError("no repr")


def _match(doc):
    match doc:
        case {"a": 1, **rest}:
            return rest
        case _:
            return "no match"


def _plain(sig):
    """A signature without annotations (text signatures of native code carry none)."""
    params = [p.replace(annotation=inspect.Parameter.empty) for p in sig.parameters.values()]
    return sig.replace(parameters=params, return_annotation=inspect.Signature.empty)


@pytest.mark.parametrize("name", list(PROBES))
def test_same_as_python(name):
    try:
        assert_same(PROBES[name])
    finally:
        for D in (NATIVE, PYTHON):
            if "probe_attribute" in vars(D):
                delattr(D, "probe_attribute")


class ChangesFields:
    """A value whose repr adds a field to (or, `swap`, replaces one of) the
    document holding it."""

    def __init__(self, doc, swap=False):
        self.doc, self.swap = doc, swap

    def __repr__(self):
        if self.swap:
            del self.doc["z"]
        self.doc["late"] = 1
        return "ChangesFields()"


def _repr_changing(D, swap):
    d = D(a=1)
    d["v"] = ChangesFields(d, swap)
    d["z"] = 2
    return repr(d), list(d._fields)


class Fields(dict):
    """A dict subclass as `_fields`, overriding what the class's methods use."""

    def __getitem__(self, name):
        return ("got", dict.__getitem__(self, name))

    def get(self, name, default=None):
        return ("get", dict.get(self, name, default))

    def __contains__(self, name):
        return name == "yes" or dict.__contains__(self, name)

    def __len__(self):
        return 42

    def __iter__(self):
        return iter(sorted(dict.keys(self), reverse=True))

    def items(self):
        return [(name, ("item", value)) for name, value in dict.items(self)]

    def __setitem__(self, name, value):
        dict.__setitem__(self, name, ("set", value))

    def __delitem__(self, name):
        dict.__delitem__(self, name)
        dict.__setitem__(self, "deleted", name)


FIELDS_SUBCLASS_OPS = {
    "getitem": lambda d: d["a"],
    "attribute": lambda d: d.a,
    "missing attribute": lambda d: d.nothing,
    "get": lambda d: (d.get("a"), d.get("x", 5)),
    "contains": lambda d: ("yes" in d, "a" in d, "no" in d),
    "len": len,
    "iter": list,
    "display data": lambda d: (d.get_display_data(), d.get_display_data(show_hidden=True)),
    "hidden fields": lambda d: d.hidden_fields(),
    "repr": repr,
    "dir": lambda d: [n for n in dir(d) if n in ("a", "c", "_b")],
    "copy": lambda d: d.copy(),
    "getstate": lambda d: d.__getstate__(),
    "equal": lambda d: (d == type(d)(a=1, _b=2, c=3), d == type(d)(**d._fields)),
    "setitem": lambda d: (d.__setitem__("n", 1), dict(d._fields)),
    "delitem": lambda d: (d.__delitem__("a"), dict(d._fields)),
    "keys values items": lambda d: (list(d.keys()), list(d.values()), list(d.items())),
    "stored": lambda d: Coder(type(d)).encode([d], io.BytesIO()),
}


def _with_fields_subclass(D, op):
    d = D(a=1, _b=2, c=3)
    d._fields = Fields(d._fields)
    return op(d), type(d._fields).__name__


@pytest.mark.parametrize("name", list(FIELDS_SUBCLASS_OPS))
def test_fields_dict_subclass_same_as_python(name):
    """`_fields` set to a dict subclass: every operation goes through it as
    the Python class's code does."""
    assert_same(_with_fields_subclass, FIELDS_SUBCLASS_OPS[name])


@pytest.mark.parametrize("swap", [False, True], ids=["added", "replaced"])
def test_repr_of_a_value_that_changes_the_fields(swap):
    """The fields are shown as they are iterated: a value's repr that
    changes their number fails as the dict iterator does."""
    assert_same(_repr_changing, swap)


class SubNative(NATIVE):
    pass


class SubPython(PYTHON):
    pass


def _compare_self_holding(D, limit):
    """Comparisons of two documents that hold themselves, from a thread with
    the recursion limit `limit`: the RecursionError's text (where it is raised
    decides it) for each way of comparing."""
    a, b = D(x=1), D(x=1)
    a["self"], b["self"] = a, b
    ways = {
        "==": lambda: a == b,
        "!=": lambda: a != b,
        "in list": lambda: [a] == [b],
        "in dict": lambda: {1: a} != {1: b},
        "__eq__": lambda: a.__eq__(b),
        "__ne__": lambda: a.__ne__(b),
        "class __eq__": lambda: D.__eq__(a, b),
        "class __ne__": lambda: D.__ne__(a, b),
        "bound __eq__ kept": lambda: eq(b),
    }
    eq = a.__eq__
    out = {}

    def body():
        old = sys.getrecursionlimit()
        sys.setrecursionlimit(limit)
        try:
            for name, way in ways.items():
                try:
                    out[name] = way()
                except RecursionError as exc:
                    out[name] = str(exc)
        finally:
            sys.setrecursionlimit(old)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return out


@pytest.mark.parametrize("classes", [(NATIVE, PYTHON), (SubNative, SubPython)], ids=["class", "subclass"])
def test_recursion_error_of_self_holding_documents(classes):
    """Each comparison costs the recursion depth that the Python class's
    costs, so the limit is reached at the same place, with the same message,
    whatever the limit (the message repeats with a period of three)."""
    for limit in range(60, 66):
        assert _compare_self_holding(classes[0], limit) == _compare_self_holding(classes[1], limit), limit


def _with_init_replaced(D):
    """The class's own __init__ replaced after creation: construction and
    from_display call the replacement."""
    original = D.__dict__["__init__"]
    D.__init__ = lambda self, *args, **fields: original(self, replaced=[args, sorted(fields)])
    try:
        return D(1, b=2), D.from_display(a=1), D()
    finally:
        D.__init__ = original


def test_init_replaced_same_as_python():
    assert_same(_with_init_replaced)
    assert NATIVE(a=1)._fields == {"a": 1}


# Subclasses, as a user writes them: each body defines `Sub` from `Base`,
# then `probe(Sub)` runs on it.
SUBCLASSES = {
    "plain": """
        class Sub(Base):
            pass
        def probe(Sub):
            return (Sub.from_display(a=1), Sub(a=1) == Base(a=1), repr(Sub(a=1)), Sub(a=[1]).copy(),
                    pickle.loads(pickle.dumps(Sub(a=1))), type(Sub.from_display()))
    """,
    "own __init__": """
        class Sub(Base):
            def __init__(self, **fields):
                super().__init__(**fields)
                self.extra = sorted(fields)
        def probe(Sub):
            doc = Sub.from_display(b=1, a=2)
            return doc, doc.extra, Sub().copy().extra, doc.b
    """,
    "own from_display": """
        class Sub(Base):
            @classmethod
            def from_display(cls, **display):
                return cls(**{k.upper(): v for k, v in display.items()})
        def probe(Sub):
            return Sub.from_display(a=1)
    """,
    "own get_display_data": """
        class Sub(Base):
            def get_display_data(self, show_hidden=False):
                return {"n": len(self)}
        def probe(Sub):
            return Sub(a=1, b=2).get_display_data(show_hidden=True)
    """,
    "__slots__": """
        class Sub(Base):
            __slots__ = ()
        def probe(Sub):
            doc = Sub(a=1)
            try:
                doc.x = 1
            except AttributeError as exc:
                return doc, str(exc)
    """,
    "own __getattr__": """
        class Sub(Base):
            def __getattr__(self, name):
                if name == "magic":
                    return 42
                return super().__getattr__(name)
        def probe(Sub):
            doc = Sub(a=1)
            return doc.magic, doc.a, getattr(doc, "missing", "default"), doc.missing
    """,
    "__getattr__ without fields": """
        class Sub(Base):
            def __getattr__(self, name):
                raise AttributeError(f"only methods: {name}")
        def probe(Sub):
            return Sub(a=1).a
    """,
    "__getattr__ assigned later": """
        class Sub(Base):
            pass
        def probe(Sub):
            before = Sub(a=1).a
            Sub.__getattr__ = lambda self, name: ("late", name)
            return before, Sub(a=1).a, Sub().missing, Sub(a=1)["a"]
    """,
    "deeper subclasses": """
        class Middle(Base):
            def __init_subclass__(cls, flag=None, **kwargs):
                cls.flag = flag  # and no super(): object's is not reached
        class Sub(Middle, flag=3):
            pass
        class Deeper(Sub):
            def __getattr__(self, name):
                return "deeper"
        def probe(Sub):
            return Sub(a=1).a, Sub.flag, Deeper(a=1).a, Deeper().missing, Sub().missing
    """,
    "class keywords": """
        class Sub(Base):
            pass
        def probe(Sub):
            class Other(Sub, flag=1):
                pass
    """,
    "own __eq__": """
        class Sub(Base):
            def __eq__(self, other):
                return True
            __hash__ = None
        def probe(Sub):
            return Sub(a=1) == Sub(a=2), Sub(a=1) != Sub(a=2), Sub(a=1) != 5
    """,
    "own __new__": """
        class Sub(Base):
            def __new__(cls, **fields):
                obj = super().__new__(cls)
                obj.made = len(fields)
                return obj
        def probe(Sub):
            doc = Sub.from_display(a=1, b=2)
            return doc, doc.made
    """,
    "metaclass __call__": """
        class Meta(type(Base)):
            def __call__(cls, **fields):
                return ("made by the metaclass", fields)
        class Sub(Base, metaclass=Meta):
            pass
        def probe(Sub):
            return Sub.from_display(a=1), Sub(b=2)
    """,
    "__init__ replaced later": """
        class Sub(Base):
            pass
        def probe(Sub):
            before = Sub.from_display(a=1)
            Sub.__init__ = lambda self, **fields: Base.__init__(self, replaced=sorted(fields))
            return before, Sub.from_display(a=1), Sub(b=2)
    """,
    "class attribute shadows a field": """
        class Sub(Base):
            title = "class"
        def probe(Sub):
            return Sub(title="field").title, Sub(title="field")["title"]
    """,
    "instance attributes": """
        class Sub(Base):
            pass
        def probe(Sub):
            doc = Sub(a=1)
            doc.note = "n"
            return doc.note, doc, vars(doc), doc.a
    """,
    "through the coder": """
        class Sub(Base):
            def get_display_data(self, show_hidden=False):
                data = super().get_display_data(show_hidden=show_hidden)
                data["n"] = len(self)
                return data
        def probe(Sub):
            f = io.BytesIO()
            Coder(Sub).encode([Sub(a=1, _h=2), Sub()], f)
            return list(Coder(Sub).parse_content(io.BytesIO(f.getvalue())))
    """,
}


def run_subclass(source, Base):
    namespace = {"Base": Base, "pickle": pickle, "io": io, "Coder": Coder}
    exec(textwrap.dedent(source), namespace)
    # pickle finds the subclass by its name in this module
    globals()["Sub"] = namespace["Sub"]
    try:
        return outcome(namespace["probe"], namespace["Sub"])
    finally:
        del globals()["Sub"]


@pytest.mark.parametrize("name", list(SUBCLASSES))
def test_subclasses_same_as_python(name):
    ours = run_subclass(SUBCLASSES[name], NATIVE)
    theirs = run_subclass(SUBCLASSES[name], PYTHON)
    assert ours == theirs


def test_native_class_is_the_one_in_use(Document):
    assert Document is NATIVE is _document.Document
    # Its methods are native: slot wrappers and method descriptors, no Python functions.
    assert type(vars(NATIVE)["__init__"]).__name__ == "wrapper_descriptor"
    assert type(vars(NATIVE)["get_display_data"]).__name__ == "method_descriptor"
    assert (NATIVE.__module__, NATIVE.__qualname__) == ("velm_engine.document", "Document")
    # Pickles of either class name the same path, and load as the native class.
    assert type(pickle.loads(pickle.dumps(NATIVE(a=1)))) is NATIVE


def test_deliberate_differences():
    # The class of the class is `type`, not ABCMeta: the class is registered
    # with MutableMapping rather than derived from it.
    assert type(PYTHON).__name__ == "ABCMeta" and type(NATIVE) is type
    assert MutableMapping not in NATIVE.__mro__ and issubclass(NATIVE, MutableMapping)
    # _fields holds a dict (or a dict subclass), nothing else.
    doc = NATIVE(a=1)
    with pytest.raises(TypeError, match="^_fields must be a dict, not list$"):
        doc._fields = []
    assert doc == NATIVE(a=1)


def test_fallback_to_python_when_not_built():
    """Without the extension module velm_engine.document gives the Python
    class; an extension that fails to load is an error, not a fallback."""
    script = textwrap.dedent(
        """
        import importlib.abc, sys

        class Block(importlib.abc.MetaPathFinder):
            def __init__(self, error):
                self.error = error
            def find_spec(self, name, path, target=None):
                if name == "velm_engine._document":
                    raise self.error

        sys.meta_path.insert(0, Block(ModuleNotFoundError("No module", name="velm_engine._document")))
        from velm_engine.document import Document
        print(Document.__module__)
        for key in [k for k in sys.modules if k.startswith("velm_engine")]:
            del sys.modules[key]
        sys.meta_path[0] = Block(ImportError("undefined symbol"))
        try:
            import velm_engine.document
        except ImportError as exc:
            print("error:", exc)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["velm_engine._pydocument", "error: undefined symbol"]


# ---------------------------------------------------------------------------
# Garbage collection
# ---------------------------------------------------------------------------


class Marker:
    pass


def _cycle_through_list(D, m):
    d = D(a=1)
    d["x"] = [d, m]


def _cycle_through_runtime(D, m):
    d = D.from_display(a=1)
    d._runtime["x"] = [d, m]


def _cycle_through_assigned_runtime(D, m):
    d = D(a=1)
    runtime = {}
    d._runtime = runtime
    runtime["x"] = [d, m]


def _cycle_through_fields(D, m):
    d = D(a=1)
    d._fields["x"] = (d, m)


def _cycle_through_replaced_fields(D, m):
    d = D(a=1)
    fields = {}
    d._fields = fields
    fields["x"] = (d, m)


def _cycle_through_update(D, m):
    d = D(a=1)
    d.update(x=[d, m])


def _cycle_through_setdefault(D, m):
    d = D(a="b")
    d.setdefault("x", []).extend([d, m])


def _cycle_through_setstate(D, m):
    d = D(a=1)
    d.__setstate__({"x": [d, m]})


def _cycle_through_init(D, m):
    d = D(a=1)
    d.__init__(x=[d, m])


def _cycle_through_value_made_before(D, m):
    items = [m]
    d = D.from_display(a=items)
    items.append(d)


def _cycle_through_self(D, m):
    d = D(m=m)
    d["self"] = d


def _cycle_through_referents(D, m):
    d = D(a=1)
    fields = next(r for r in gc.get_referents(d) if type(r) is dict and "a" in r)
    fields["x"] = (d, m)


def _cycle_through_subclass_attribute(D, m):
    class Sub(D):
        pass

    s = Sub.from_display(m=m)
    s.me = s


def _cycle_through_class_assignment(D, m):
    class Slotted(D):
        __slots__ = ()

    d = D(m=1)
    d.__class__ = Slotted
    Slotted.me = (d, m)


CYCLES = [v for k, v in list(globals().items()) if k.startswith("_cycle_through_")]


@pytest.mark.parametrize("make", CYCLES, ids=lambda f: f.__name__[len("_cycle_through_"):])
@pytest.mark.parametrize("D", [NATIVE, PYTHON], ids=["native", "python"])
def test_cycles_are_collected(D, make):
    marker = Marker()
    alive = weakref.ref(marker)
    make(D, marker)
    del marker
    gc.collect()
    assert alive() is None


def test_documents_without_containers_stay_untracked():
    """The reason for the tracking rules above: reading small flat documents
    costs the collector nothing. Anything that can make a cycle tracks the
    document."""
    assert not gc.is_tracked(NATIVE(a=1, b="x", c=None, d=(1, 2)))
    assert not gc.is_tracked(NATIVE.from_display(a=1.5))
    assert gc.is_tracked(NATIVE(a=[]))
    assert gc.is_tracked(NATIVE(a=(1, [])))

    class Sub(NATIVE):
        pass

    assert gc.is_tracked(Sub(a=1)) and gc.is_tracked(Sub.from_display(a=1))
    for touch in (lambda d: d._runtime, lambda d: d._fields, lambda d: d.__setitem__("x", {}),
                  lambda d: setattr(d, "_runtime", 1), lambda d: d.__init__(), lambda d: d.__setstate__({})):
        doc = NATIVE(a=1)
        touch(doc)
        assert gc.is_tracked(doc)
    doc = NATIVE(a=1)
    doc["b"] = "flat"
    assert not gc.is_tracked(doc)


@pytest.mark.parametrize("size", [1, 3, 6, 12, 30])
@pytest.mark.parametrize("values", ["flat", "list", "dict", "tuple of ints", "tuple holding a list"])
def test_documents_of_keys_met_again_are_made_alike(size, values):
    """Documents whose keyword arguments repeat earlier ones (the records of
    a reading) are made from a copy of the first's fields: every one must
    look like the first, made from scratch."""
    value = {"flat": lambda i: i, "list": lambda i: [i], "dict": lambda i: {"k": i},
             "tuple of ints": lambda i: (i, i + 1),
             "tuple holding a list": lambda i: (i, [i])}[values]
    # Keys of their own for each case: the first document has met none before.
    names = [f"{values}_{size}_{i}" for i in range(size)]
    made = []
    for _ in range(4):
        fields = {name: value(i) for i, name in enumerate(names)}
        gc.collect()  # leaves tuples of atomic values untracked
        doc = NATIVE.from_display(**fields)
        display = doc.get_display_data(show_hidden=True)
        made.append((display == fields, list(display), sys.getsizeof(display), gc.is_tracked(doc)))
    assert made[0][:2] == (True, names)
    assert made == [made[0]] * 4
    assert made[0][3] == (values not in ("flat", "tuple of ints"))


class Trigger(str):
    """A field name (or value) that runs its action once, from inside the
    dict operation that hashes or compares it."""

    def __new__(cls, text):
        self = super().__new__(cls, text)
        self.action = None
        return self

    def _fire(self):
        action, self.action = self.action, None
        if action:
            action()

    def __hash__(self):
        self._fire()
        return str.__hash__(self)

    def __eq__(self, other):
        self._fire()
        return str.__eq__(self, other)


class Finalised:
    def __init__(self, log):
        self.log = log

    def __del__(self):
        self.log.append("freed")

    def __eq__(self, other):
        return type(other) is Finalised


FIELDS_REPLACED_INSIDE = {
    "getitem": ("a", lambda doc, t: doc[t]),
    "setitem": ("a", lambda doc, t: doc.__setitem__(t, 2)),
    "contains": ("a", lambda doc, t: t in doc),
    "get": ("a", lambda doc, t: doc.get(t)),
    "get_display_data": ("a", lambda doc, t: doc.get_display_data()),
    "hidden_fields": ("_a", lambda doc, t: doc.hidden_fields()),
    "eq": ("a", lambda doc, t: doc == type(doc)(a="other", b=None)),
}


@pytest.mark.parametrize("name", list(FIELDS_REPLACED_INSIDE))
def test_fields_replaced_from_inside_an_operation_stay_alive_until_it_ends(name):
    """Code that an operation on the fields runs (a key's __hash__ or __eq__,
    or another thread meanwhile) may replace the document's fields: the old
    dict and its values live on until the operation is done with them."""
    key, op = FIELDS_REPLACED_INSIDE[name]

    def run(D):
        log, freed_inside = [], []
        trigger = Trigger(key)
        doc = D(**{trigger: trigger, "b": Finalised(log)})

        def replace():
            doc._fields = {}
            freed_inside.append("freed" in log)

        trigger.action = replace
        return outcome(op, doc, trigger), freed_inside, doc._fields

    ours = run(NATIVE)
    assert ours == run(PYTHON)
    assert ours[1:] == ([False], {})


def test_runtime_made_while_a_finaliser_reads_it_is_one_dict():
    """`_runtime` is made on first use; a collection that runs while it is
    made may run a finaliser that reads it too: both get the same dict."""
    doc = NATIVE(a=1)
    seen = []

    class ReadsRuntime:
        def __del__(self):
            seen.append(doc._runtime)

    threshold, enabled = gc.get_threshold(), gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        dicts = [dict() for _ in range(200)]  # no spare dicts: the next one is a new object
        garbage = ReadsRuntime()
        garbage.cycle = garbage
        del garbage
        gc.set_threshold(1)
        gc.enable()
        runtime = doc._runtime  # the first new object: the collection runs here
    finally:
        gc.set_threshold(*threshold)
        if not enabled:
            gc.disable()
    del dicts
    assert len(seen) == 1 and seen[0] is runtime is doc._runtime


def test_deep_nesting_is_freed_without_recursion():
    """A chain of 200,000 documents, each holding the next, is freed to its
    innermost value without overflowing the C stack (in a child process, so
    that an overflow fails this test alone)."""
    script = textwrap.dedent(
        """
        import weakref
        from velm_engine._document import Document

        class Value:
            pass

        value = Value()
        freed = weakref.ref(value)
        doc = Document(value=value)
        del value
        for _ in range(200_000):
            doc = Document(inner=doc)
        print(freed() is None)
        del doc
        print(freed() is None)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["False", "True"]


# ---------------------------------------------------------------------------
# Leaks
# ---------------------------------------------------------------------------


class LeakSub(NATIVE):
    def __init__(self, **fields):
        super().__init__(**fields)
        self.extra = [1]


def _swallow(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception:  # noqa: BLE001 - the error paths are what is measured
        pass


def _self_holding():
    doc = NATIVE(a=1)
    doc["self"] = [doc, "x" * 100]
    doc._runtime["me"] = doc


LEAK_CASES = {
    "construction": lambda: NATIVE(a=1, b="x", c=[1]),
    "construction through tp_call": lambda: type.__call__(NATIVE, a=1, b=[2]),
    "from_display": lambda: NATIVE.from_display(a=1, _b={"c": 2}),
    "from_display of a subclass": lambda: LeakSub.from_display(a=1),
    "from_display's descriptor": lambda: _swallow(PROBES["from_display of the descriptor"], NATIVE),
    "display": lambda: (NATIVE(a=1, _b=2).get_display_data(), NATIVE(a=1, _b=2).get_display_data(show_hidden=True)),
    "hidden fields": lambda: NATIVE(a=1, _b=[2]).hidden_fields(),
    "repr": lambda: (repr(NATIVE(a=1, b=[2])), repr(NATIVE(**{"a b": 1})), PROBES["repr recursive"](NATIVE)),
    "equality": lambda: (NATIVE(a=[1]) == NATIVE(a=[1]), NATIVE(a=1) != LeakSub(a=1), NATIVE() == 1),
    "eq and ne called": lambda: PROBES["eq and ne called"](NATIVE),
    "mapping": lambda: PROBES["update"](NATIVE) and PROBES["pop"](NATIVE) and PROBES["keys items values"](NATIVE),
    "attributes and dir": lambda: (NATIVE(a=1).a, dir(NATIVE(a=1)), NATIVE().get("x", 1)),
    "copies": lambda: PROBES["copy"](NATIVE) and PROBES["pickle"](NATIVE),
    "state": lambda: PROBES["getstate setstate"](NATIVE),
    "runtime": lambda: PROBES["runtime is fresh"](NATIVE) and PROBES["runtime assigned"](NATIVE),
    "errors": lambda: [
        _swallow(f, NATIVE)
        for name, f in PROBES.items()
        if name.endswith(("missing", "non-str", "positional", "too many", "unknown keyword", "twice", "bad truth"))
    ],
    "half-built": lambda: PROBES["half-built"](NATIVE),
    "self-holding documents": _self_holding,
    "subclass instances": lambda: LeakSub(a=1).copy(),
    "fields dict subclass": lambda: [outcome(_with_fields_subclass, NATIVE, op) for op in FIELDS_SUBCLASS_OPS.values()],
    "repr changing the fields": lambda: (outcome(_repr_changing, NATIVE, False), outcome(_repr_changing, NATIVE, True)),
}


@pytest.mark.parametrize("name", list(LEAK_CASES))
def test_no_leak(assert_no_leak, name):
    assert_no_leak(LEAK_CASES[name], rounds=500, track=(NATIVE, LeakSub, "a"))


def test_each_module_object_has_its_own_class():
    """A second import of the extension module and an import in a
    sub-interpreter each make a class of their own, which works alone."""
    script = textwrap.dedent(
        """
        import sys
        import _xxsubinterpreters as interpreters
        import velm_engine._document as first

        interp = interpreters.create()
        interpreters.run_string(interp, '''if True:
            from velm_engine.document import Document
            d = Document.from_display(a=1, b=[2])
            d["me"] = d
            assert repr(d) == "Document(a=1, b=[2], me=...)", repr(d)
            class Sub(Document):
                pass
            assert Sub(a=1).a == 1 and Sub(a=1) != Document(a=1)
        ''')
        interpreters.destroy(interp)
        del sys.modules["velm_engine._document"]
        import velm_engine._document as second
        print(second.Document is not first.Document, second.Document(a=1) == second.Document(a=1),
              second.Document(a=1) == first.Document(a=1), repr(second.Document(x=[1])))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "True True False Document(x=[1])"
