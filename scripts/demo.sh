#!/usr/bin/env bash
# Installs everything (see setup.sh), then runs the short demos: the module's
# functions, then browser mode against a page served by the demo itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py
.venv/bin/python examples/browser_demo.py
