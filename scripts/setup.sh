#!/usr/bin/env bash
# Installs every system dependency (Debian 12 or 13), creates the project's
# virtual environment in .venv and builds and installs tarnwick_native into it.
# Safe to run again: it installs only what is missing.
#   TARNWICK_BUILD_TESTS=1  also builds the C++ tests (into build/py)
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(build-essential pkg-config python3-dev python3-venv
  libfmt-dev nlohmann-json3-dev libpng-dev libjpeg-dev libturbojpeg0-dev libgif-dev
  libcurl4-openssl-dev libssl-dev libxml2-dev libre2-dev libicu-dev libuchardet-dev
  zlib1g-dev libbrotli-dev libzstd-dev
  publicsuffix libgtest-dev chromium)

have_all=1
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || { have_all=0; break; }
done
boost_ok=0
if dpkg-query -W -f='${Status}' libboost1.81-dev 2>/dev/null | grep -q "install ok installed" ||
   dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q "install ok installed"; then
  ver=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' /usr/include/boost/version.hpp 2>/dev/null || true)
  major=${ver%%_*}; minor=${ver#*_}; minor=${minor%%_*}
  if [ -n "$ver" ] && [ "$major" -ge 1 ] && [ "$minor" -ge 81 ]; then boost_ok=1; fi
fi

if [ "$have_all" -eq 0 ] || [ "$boost_ok" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  if apt-cache show libboost1.81-dev >/dev/null 2>&1; then boost=libboost1.81-dev; else boost=libboost-dev; fi
  as_root apt-get install -y -qq "${packages[@]}" "$boost" >/dev/null
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "cmake>=3.24" ninja pytest

cmake_defs=()
if [ "${TARNWICK_BUILD_TESTS:-0}" = 1 ]; then
  cmake_defs+=(-C cmake.define.TARNWICK_BUILD_TESTS=ON -C cmake.define.TARNWICK_BUILD_BENCH=ON)
  # The type checks of the test run (stubtest, mypy --strict over examples/):
  # pinned, since stubtest's checks change between releases.
  .venv/bin/python -m pip install -q "mypy==2.4.0"
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
CMAKE_BUILD_PARALLEL_LEVEL=$jobs .venv/bin/python -m pip install -q --no-build-isolation \
  -C build-dir=build/py "${cmake_defs[@]}" .
