"""The distribution around the extension: version, licence, command entry."""

from __future__ import annotations

import importlib
import os
import tomllib
from pathlib import Path

import pytest
import velm_coder
import velm_coder.cli
import velm_engine

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))


def test_both_packages_report_the_distribution_version():
    version = PYPROJECT["project"]["version"]
    assert (velm_coder.__version__, velm_engine.__version__) == (version, version)


def test_the_licence_is_the_one_the_metadata_names():
    text = (ROOT / "LICENSE").read_text(encoding="utf-8")
    assert PYPROJECT["project"]["license"] == {"text": "MIT"}
    assert text.startswith("MIT License\n\nCopyright (c) 2026 the velm_coder developers\n")
    assert PYPROJECT["tool"]["scikit-build"]["wheel"]["license-files"] == ["LICENSE"]


def test_the_console_script_names_the_command_line():
    target = PYPROJECT["project"]["scripts"]["velm-coder"]
    module, _, name = target.partition(":")
    assert getattr(importlib.import_module(module), name) is velm_coder.cli.run


@pytest.mark.parametrize("value,expected", [("3", 3), ("64", 64), ("007", 7)])
def test_writer_threads_from_the_environment(monkeypatch, value, expected):
    monkeypatch.setenv("VELM_CODER_THREADS", value)
    assert velm_coder.writer_threads() == expected


@pytest.mark.parametrize("value", ["", "0", "65", "-1", "+2", " 2", "2.0", "two", "٣"])
def test_writer_threads_default_when_the_environment_says_nothing_usable(monkeypatch, value):
    monkeypatch.setenv("VELM_CODER_THREADS", value)
    assert velm_coder.writer_threads() == max(1, min(8, len(os.sched_getaffinity(0))))


def test_writer_threads_sets_the_count(monkeypatch):
    monkeypatch.delenv("VELM_CODER_THREADS", raising=False)
    assert velm_coder.writer_threads(5) == 5
    assert os.environ["VELM_CODER_THREADS"] == "5"
    assert velm_coder.writer_threads() == 5


@pytest.mark.parametrize("count,exc", [(0, ValueError), (65, ValueError), (True, TypeError), (2.0, TypeError),
                                       ("2", TypeError)])
def test_writer_threads_refuses_bad_counts(monkeypatch, count, exc):
    monkeypatch.setenv("VELM_CODER_THREADS", "3")
    with pytest.raises(exc):
        velm_coder.writer_threads(count)
    assert velm_coder.writer_threads() == 3
