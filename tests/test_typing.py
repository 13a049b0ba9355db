"""Type information: mypy --strict on a typed user of the package and on the
package's own Python, and stubtest between the stub and the extension."""

from __future__ import annotations

import os
import site
import subprocess
import sys
from pathlib import Path

import velm_coder
import velm_engine

EXAMPLE = Path(__file__).resolve().parent / "typing" / "example.py"
PACKAGE_DIR = Path(velm_coder.__file__).resolve().parent
PACKAGES_ROOT = PACKAGE_DIR.parent
# The package's own Python as it stands in the repository: checked there, so
# that an installed copy in site-packages is never taken for a source root.
SOURCE_ROOT = Path(__file__).resolve().parents[1] / "python"


def mypy(tmp_path: Path, *args: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    # An installed package is found as installed (its py.typed is what makes
    # it typed); a development tree laid out elsewhere is named to mypy, and
    # the child, which runs elsewhere, imports it from there.
    installed = {Path(p).resolve() for p in site.getsitepackages() + [site.getusersitepackages()]}
    if PACKAGES_ROOT not in installed:
        env["MYPYPATH"] = str(PACKAGES_ROOT)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGES_ROOT), env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600,
    )


def test_the_packages_carry_their_type_information():
    for package in (velm_coder, velm_engine):
        assert (Path(package.__file__).parent / "py.typed").is_file()
    assert (PACKAGE_DIR / "coder.pyi").is_file()


def test_strict_mypy_passes_on_a_typed_user(tmp_path):
    done = mypy(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(EXAMPLE))
    assert done.returncode == 0, done.stdout + done.stderr


def test_strict_mypy_passes_on_the_package_source(tmp_path):
    sources = sorted(str(p) for p in (SOURCE_ROOT / "velm_coder").rglob("*.py"))
    assert any(p.endswith(os.path.join("cli", "main.py")) for p in sources)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *sources],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_strict_mypy_rejects_what_the_stub_forbids(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "import io\n"
        "from velm_coder.coder import Coder\n"
        "from velm_engine import Document\n"
        "coder = Coder(Document, 'gzip')\n"
        "coder.encode([1], io.BytesIO())\n"
        "coder.encode([Document()], io.StringIO())\n"
        "title: int = next(coder.parse_content(None))\n"
        "number: str = coder.error_log[0]['no']\n"
        "import velm_coder, velm_engine\n"
        "version: str = velm_coder.__version__ + velm_engine.__version__\n"
        "velm_engine.__verison__\n"
        "velm_coder.__verison__\n"
        "first: int = next(iter(next(velm_coder.read_segments(io.BytesIO(), Document))))\n"
    )
    done = mypy(tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(wrong))
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["5", "6", "7", "8", "11", "12", "13"], done.stdout
    assert all("has no attribute" in line for line in errors[4:6]), done.stdout


def test_stubtest_finds_no_difference_from_the_extension(tmp_path):
    done = mypy(tmp_path, "mypy.stubtest", "velm_coder.coder")
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_typed_example_runs():
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{velm_coder.__version__} 2\n"
