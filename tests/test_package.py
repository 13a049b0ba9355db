"""The distribution around the extension: version, licence, command entry."""

from __future__ import annotations

import importlib
import tomllib
from pathlib import Path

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
