#!/usr/bin/env bash
# Installs what the build needs, only what is missing, then prepares the
# project venv. Quick on a machine where everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libprotobuf-dev protobuf-compiler libeigen3-dev
  libnlopt-cxx-dev libspdlog-dev libfmt-dev libpcre2-dev librange-v3-dev
  libgtest-dev libgmock-dev libbenchmark-dev strace
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

VENV=.venv
PY310=""
if command -v pyenv >/dev/null 2>&1; then
  PY310=$(ls -d "$(pyenv root)"/versions/3.10.*/bin/python3.10 2>/dev/null | sort -V | tail -n 1 || true)
fi
[ -n "$PY310" ] || PY310=$(command -v python3.10 || true)
if [ -z "$PY310" ]; then
  echo "setup: CPython 3.10 not found (pyenv root: $(pyenv root 2>/dev/null || echo none))" >&2
  exit 1
fi
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
  rm -rf "$VENV"
  "$PY310" -m venv "$VENV"
fi
# Python-side tools: only touch pip when something is missing or too old.
if ! "$VENV/bin/python" - <<'PY' 2>/dev/null
import importlib.metadata as md
assert md.version("pybind11") == "3.0.1"
for p in ("numpy", "pytest", "pytest-timeout", "scikit-build-core"):
    md.version(p)
PY
then
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q "pybind11==3.0.1" numpy pytest pytest-timeout scikit-build-core
fi
