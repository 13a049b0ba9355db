#!/usr/bin/env bash
# Incremental developer build without pip: compiles the extension into BUILD_DIR
# and lays out an importable tree at BUILD_DIR/site (use PYTHONPATH=BUILD_DIR/site).
#   tools/devbuild.sh [BUILD_DIR] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build/dev}; shift || true
cmake -S "$here" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=${VELM_BUILD_TYPE:-Release} \
  -DPython_EXECUTABLE="$(command -v python3)" "$@" >/dev/null
cmake --build "$out" >/dev/null
mkdir -p "$out/site"
rm -rf "$out/site/velm_coder" "$out/site/velm_engine"
cp -r "$here/python/velm_coder" "$here/python/velm_engine" "$out/site/"
cp "$out"/coder.*.so "$out"/_inflate.*.so "$out/site/velm_coder/"
cp "$out"/_document.*.so "$out/site/velm_engine/"
# Package metadata, as an installation would have it, so that __version__
# and importlib.metadata report the version in pyproject.toml.
version=$(python3 -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["project"]["version"])' "$here/pyproject.toml")
rm -rf "$out"/site/velm_coder-*.dist-info
mkdir -p "$out/site/velm_coder-$version.dist-info"
printf 'Metadata-Version: 2.1\nName: velm-coder\nVersion: %s\n' "$version" >"$out/site/velm_coder-$version.dist-info/METADATA"
echo "$out/site"
