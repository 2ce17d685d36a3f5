#!/bin/sh
# Neovim, headless, drives `tavril lsp` through its built-in client
# (nvim/test.lua): the example policy with a typo shows the diagnostic at
# the typo's line and column, the code action fixes it, the diagnostics clear.
# Usage: lsp_nvim_test.sh TAVRIL EXAMPLES_DIR. Bounded: Neovim's waits are
# 20 s each, and the whole run is killed after 120 s.
set -eu
tavril=$1
examples=$2
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v nvim >/dev/null 2>&1; then
    echo "lsp_nvim_test: nvim is not installed (scripts/setup.sh installs it)" >&2
    exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The typo: the first allow's object queue_public written as queue_pubic.
line=$(grep -n '^objects = \["queue_public"\]' "$examples/spool.toml" | head -1 | cut -d: -f1)
sed "${line}s/queue_public/queue_pubic/" "$examples/spool.toml" > "$dir/spool.toml"
export TAVRIL_CLI="$tavril" LSP_FILE="$dir/spool.toml" LSP_LINE=$((line - 1)) LSP_COL=11
export HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_STATE_HOME="$dir/state"
status=0
timeout -k 5 120 nvim --headless -n -i NONE -u "$here/nvim/test.lua" </dev/null || status=$?
if [ "$status" -ne 0 ]; then
    echo "lsp_nvim_test: nvim exited with $status" >&2
    exit 1
fi
# The fix is in the buffer only: the file on disk keeps the typo, and the
# typo was fixed to the suggested name.
grep -q queue_pubic "$dir/spool.toml"
