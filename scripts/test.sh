#!/usr/bin/env bash
# Installs everything (see setup.sh), then runs every C++ and Python test.
# Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
TARNWICK_BUILD_TESTS=1 bash scripts/setup.sh

ctest_bin=.venv/bin/ctest
[ -x "$ctest_bin" ] || ctest_bin=ctest
status=0
echo "== C++ tests"
# No reruns: a test that fails once in N runs shows a race to be found.
"$ctest_bin" --test-dir build/py --output-on-failure -j "$(nproc)" || status=1
echo "== Python tests"
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider || status=1
exit $status
