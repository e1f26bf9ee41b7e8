#!/usr/bin/env bash
# The layer check: no include in engine/src or app/src points to a folder
# above its own (scripts/check_layers.sh holds the two folder orders).
set -uo pipefail
cd "$(dirname "$0")/../.."
exec bash scripts/check_layers.sh
