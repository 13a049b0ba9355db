"""Shared fixtures of the test suite (the helpers are in ``support``).

* ``coder_module``, ``Coder``, ``Document``: the objects under test.
* ``reference_coder``: the module ``reference_coder``, the same ``Coder`` class
  written in plain Python, so that tests can compare the extension with what
  the interpreter itself does for the equivalent source.
* ``assert_no_leak``: the function :func:`support.assert_no_leak`.
"""

import reference_coder as _reference_coder
import pytest
import velm_coder.coder as _coder_module
from support import assert_no_leak as _assert_no_leak
from velm_engine import Document as _Document


@pytest.fixture(scope="session")
def coder_module():
    return _coder_module


@pytest.fixture(scope="session")
def Coder():
    return _coder_module.Coder


@pytest.fixture(scope="session")
def Document():
    return _Document


@pytest.fixture(scope="session")
def reference_coder():
    """The plain-Python module equivalent to velm_coder.coder."""
    return _reference_coder


@pytest.fixture(name="assert_no_leak", scope="session")
def _assert_no_leak_fixture():
    """The function :func:`support.assert_no_leak`."""
    return _assert_no_leak
