#!/usr/bin/env bash
# Installs everything (see setup.sh), then runs the short demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py
