#!/usr/bin/env bash
# The house's rules beside the layer check (scripts/check_house.sh).
set -uo pipefail
cd "$(dirname "$0")/../.."
exec bash scripts/check_house.sh
