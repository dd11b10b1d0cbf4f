#!/usr/bin/env bash
# Fails when any of our C++ sources differs from what clang-format would write.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -co --exclude-standard -- '*.cpp' '*.h' | xargs -r clang-format --dry-run --Werror
