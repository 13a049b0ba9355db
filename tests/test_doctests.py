"""The examples in the docstrings of velm_engine.document run as written,
from the package under test (installed or dev build)."""

import doctest

import pytest

import velm_engine
import velm_engine.document


def document_doctests():
    """The doctests of the module and of the Document class, wherever the
    class is defined (a native class may name another module as its own)."""
    module = velm_engine.document
    finder = doctest.DocTestFinder()
    tests = {test.name: test for test in finder.find(module)}
    owner = f"{module.__name__}.Document"
    for test in finder.find(velm_engine.Document, owner, module=False, globs=dict(vars(module))):
        tests.setdefault(test.name, test)
    return sorted((test for test in tests.values() if test.examples), key=lambda test: test.name)


DOCTESTS = document_doctests()


def test_the_docstrings_have_examples():
    assert DOCTESTS and sum(len(test.examples) for test in DOCTESTS) >= 5


@pytest.mark.parametrize("test", DOCTESTS, ids=lambda test: test.name)
def test_docstring_examples(test):
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    result = runner.run(test, out=report.append)
    assert result.failed == 0, "".join(report)
