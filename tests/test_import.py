"""Importing velm_coder.coder when one of its imports fails.

Each case runs in a fresh interpreter, with a fake ``velm_engine`` first on
``sys.path`` (or the real one hidden), and compares the exception of the
failed import with the one that the same import statement raises in plain
Python in the same situation.

The interpreter runs isolated and without ``site`` (``-I -S``), on a path of
two entries: the fake engine, then a tree of links to the packages under
test. An editable install serves the packages through an import hook that
``site`` sets up and that would find the real ``velm_engine`` before any
entry of the path; it also splits ``velm_coder`` between the sources and the
built extension, which the tree joins again.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import velm_coder.coder
import velm_engine


def package_dirs(package):
    """Every directory that a loaded package draws its modules from."""
    dirs = [d for d in package.__path__ if os.path.isabs(d) and os.path.isdir(d)]
    for name, module in list(sys.modules.items()):
        if name.startswith(package.__name__ + ".") and getattr(module, "__file__", None):
            dirs.append(os.path.dirname(os.path.abspath(module.__file__)))
    return list(dict.fromkeys(dirs))


@pytest.fixture(scope="module")
def package_root(tmp_path_factory):
    """A directory holding velm_coder and velm_engine as links to the files
    that this process imported them from."""
    root = tmp_path_factory.mktemp("packages")
    for package in (velm_coder, velm_engine):
        target = root / package.__name__
        target.mkdir()
        for directory in package_dirs(package):
            for entry in os.listdir(directory):
                if entry != "__pycache__" and not (target / entry).exists():
                    (target / entry).symlink_to(os.path.join(directory, entry))
    assert any(name.startswith("coder.") for name in os.listdir(root / "velm_coder"))
    return str(root)

PRELUDE = textwrap.dedent(
    """
    import importlib.machinery, json, sys

    def describe(exc):
        if exc is None:
            return None
        return {
            "type": f"{type(exc).__module__}.{type(exc).__qualname__}",
            "message": str(exc),
            "args": repr(exc.args),
            "name": getattr(exc, "name", None),
            "path": getattr(exc, "path", None),
        }

    def attempt(statement):
        try:
            exec(statement, {})
        except BaseException as exc:
            return describe(exc)
        return None

    def forget_engine():
        # A fresh import of the engine for the plain statement; a blocking
        # None entry stays.
        for key in [k for k in sys.modules if k.partition(".")[0] == "velm_engine"]:
            if sys.modules[key] is not None:
                del sys.modules[key]

    class HidingFinder(importlib.machinery.PathFinder):
        # The path finder, blind to velm_engine: the package is missing.
        @classmethod
        def find_spec(cls, name, path=None, target=None):
            if name.partition(".")[0] == "velm_engine":
                return None
            return super().find_spec(name, path, target)

    def hide_engine():
        sys.meta_path[sys.meta_path.index(importlib.machinery.PathFinder)] = HidingFinder
    """
)

EPILOGUE = textwrap.dedent(
    """
    import velm_coder
    ours = attempt("import velm_coder.coder")
    after = {
        "registered": "velm_coder.coder" in sys.modules,
        "bound in package": hasattr(velm_coder, "coder"),
    }
    forget_engine()
    plain = attempt(PLAIN)
    print(json.dumps({"ours": ours, "plain": plain, "after": after}))
    """
)

ENGINE_PLAIN = "from velm_engine import Document"

# (id, files of the fake velm_engine, setup code, plain statement)
CASES = [
    ("engine missing", None, "hide_engine()", ENGINE_PLAIN),
    ("engine blocked", None, "sys.modules['velm_engine'] = None", ENGINE_PLAIN),
    ("no Document", {"velm_engine/__init__.py": "x = 1\n"}, "", ENGINE_PLAIN),
    ("module without Document", {"velm_engine.py": "x = 1\n"}, "", ENGINE_PLAIN),
    ("engine raises", {"velm_engine/__init__.py": "raise RuntimeError('engine broken')\n"}, "", ENGINE_PLAIN),
    (
        "engine import fails inside",
        {"velm_engine/__init__.py": "from velm_engine.document import Document\n"},
        "",
        ENGINE_PLAIN,
    ),
    (
        "getattr raises AttributeError",
        {"velm_engine/__init__.py": "def __getattr__(name):\n    raise AttributeError('custom ' + name)\n"},
        "",
        ENGINE_PLAIN,
    ),
    (
        "getattr raises KeyError",
        {"velm_engine/__init__.py": "def __getattr__(name):\n    raise KeyError(name)\n"},
        "",
        ENGINE_PLAIN,
    ),
    (
        "no file",
        {"velm_engine/__init__.py": "del __file__\n"},
        "",
        ENGINE_PLAIN,
    ),
    # Imports that succeed, then the class cannot be built.
    (
        "Document not valid in List",
        {"velm_engine/__init__.py": "from typing import ClassVar as Document\n"},
        "",
        ENGINE_PLAIN + "\nfrom typing import List\nList[Document]",
    ),
    (
        "Document an empty tuple",
        {"velm_engine/__init__.py": "Document = ()\n"},
        "",
        ENGINE_PLAIN + "\nfrom typing import List\nList[Document]",
    ),
    ("gzip missing", None, "sys.modules['gzip'] = None", "import gzip"),
    ("_json missing", None, "sys.modules['_json'] = None", "from _json import scanstring"),
    ("typing missing", None, "sys.modules['typing'] = None", "from typing import List"),
    ("first failure wins", None, "hide_engine(); sys.modules['json'] = None", "import json"),
]


@pytest.fixture
def run_case(tmp_path, package_root):
    def run(files, setup, plain, epilogue=EPILOGUE):
        fake = tmp_path / "fake"
        fake.mkdir()
        for name, text in (files or {}).items():
            (fake / name).parent.mkdir(parents=True, exist_ok=True)
            (fake / name).write_text(text)
        script = "\n".join(
            [
                PRELUDE,
                f"sys.path[:0] = [{str(fake)!r}, {package_root!r}]",
                f"PLAIN = {plain!r}",
                setup,
                epilogue,
            ]
        )
        done = subprocess.run([sys.executable, "-I", "-S", "-B", "-c", script], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    return run


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failed_import_raises_the_plain_exception(run_case, case):
    _, files, setup, plain = case
    result = run_case(files, setup, plain)
    assert result["ours"] is not None
    assert result["ours"] == result["plain"]
    assert result["after"] == {"registered": False, "bound in package": False}


def test_circular_import_from_engine(run_case):
    """velm_engine importing the coder before it defines Document: the
    interpreter's 'partially initialized module' error."""
    engine = textwrap.dedent(
        """
        import sys
        sys.ours = attempt("import velm_coder.coder")
        sys.plain = attempt("from velm_engine import Document")
        class Document:
            pass
        """
    )
    # attempt() lives in the script's namespace; hand it to the package.
    epilogue = textwrap.dedent(
        """
        import builtins
        builtins.attempt = attempt
        import velm_engine
        print(json.dumps({"ours": sys.ours, "plain": sys.plain,
                          "registered": "velm_coder.coder" in sys.modules}))
        """
    )
    result = run_case({"velm_engine/__init__.py": engine}, "", "", epilogue)
    assert "partially initialized module" in result["plain"]["message"]
    assert result["ours"] == result["plain"]
    assert result["registered"] is False


def test_import_succeeds_after_a_failed_one(run_case):
    epilogue = textwrap.dedent(
        """
        first = attempt("import velm_coder.coder")
        import velm_engine
        class Document:
            pass
        velm_engine.Document = Document
        import velm_coder.coder as coder
        from typing import List
        c = coder.Coder(Document)
        print(json.dumps({
            "first": first,
            "document": coder.Document is Document,
            "annotation": coder.Coder.encode.__annotations__["doc_list"] == List[Document],
            "names": [n for n in vars(coder) if not n.startswith("__")],
            "coder": [c.data_encode, c.data_format, c.error_log],
        }))
        """
    )
    result = run_case({"velm_engine/__init__.py": "x = 1\n"}, "", "", epilogue)
    assert result["first"]["type"] == "builtins.ImportError"
    assert result["document"] is True and result["annotation"] is True
    assert result["names"] == ["io", "gzip", "json", "scanstring", "List", "Document", "Coder"]
    assert result["coder"] == ["gzip", "record", []]


def test_document_found_in_sys_modules(run_case):
    """Like `from velm_engine import Document`, a submodule registered in
    sys.modules serves when the package has no such attribute."""
    engine = "import importlib\nimportlib.import_module('velm_engine.Document')\ndel Document\n"
    epilogue = textwrap.dedent(
        """
        import velm_coder.coder as coder
        print(json.dumps({"found": coder.Document is sys.modules["velm_engine.Document"],
                          "attribute": hasattr(sys.modules["velm_engine"], "Document")}))
        """
    )
    files = {"velm_engine/__init__.py": engine, "velm_engine/Document.py": "x = 1\n"}
    assert run_case(files, "", "", epilogue) == {"found": True, "attribute": False}


def test_imports_go_through_builtins_import(run_case):
    """The module makes the same __import__ calls as the same imports
    written in Python, in the same order."""
    epilogue = textwrap.dedent(
        """
        import builtins
        calls = []
        original = builtins.__import__

        def tracing(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") in ("velm_coder.coder", "reference"):
                calls.append([globals["__name__"], name, locals is globals,
                              list(fromlist) if fromlist is not None else None, level])
            return original(name, globals, locals, fromlist, level)

        builtins.__import__ = tracing
        import velm_coder.coder
        source = ("import io\\nimport gzip\\nimport json\\nfrom _json import scanstring\\n"
                  "from typing import List\\nfrom velm_engine import Document\\n")
        exec(source, {"__name__": "reference"})
        builtins.__import__ = original
        print(json.dumps(calls))
        """
    )
    calls = run_case({"velm_engine/__init__.py": "class Document:\n    pass\n"}, "", "", epilogue)
    ours = [call[1:] for call in calls if call[0] == "velm_coder.coder"]
    plain = [call[1:] for call in calls if call[0] == "reference"]
    assert [call[0] for call in ours] == ["io", "gzip", "json", "_json", "typing", "velm_engine"]
    assert ours == plain
