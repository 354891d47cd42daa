#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# spdx_test.sh SOURCE_DIR WORK_DIR
# scripts/spdx.sh on a small tree of its own: each kind of source file gets
# the line in its own comment syntax, below the lines that must stay first
# (an interpreter line, a manual page's title), data files are left alone, a
# second run changes nothing, and --check fails exactly while a file lacks it.
set -euo pipefail
source_dir=$1 work=$2
fail() { echo "spdx test: $*" >&2; exit 1; }

tree=$work/tree
rm -rf "$work"
mkdir -p "$tree/scripts" "$tree/src" "$tree/man" "$tree/fuzz/corpus/image"
cp "$source_dir/scripts/spdx.sh" "$tree/scripts/"
cd "$tree"
printf '#!/bin/sh\necho hi\n' > scripts/run.sh
chmod +x scripts/run.sh
printf 'int f(void);\n' > src/f.h
printf 'int g() { return 0; }\n' > src/g.cpp
printf 'add_library(g src/g.cpp)\n' > CMakeLists.txt
printf 'tool(1)\n\n# NAME\n' > man/tool.1.scd
printf '#!x not a script\n' > fuzz/corpus/image/seed
printf '# Notes\n' > notes.md

# file  expected first lines, one per line (\n-separated)
expect() {
  [ "$(head -n "$(printf '%s\n' "$2" | wc -l)" "$1")" = "$2" ] ||
    fail "$1 starts $(head -n 3 "$1" | tr '\n' '|'), not $(printf '%s' "$2" | tr '\n' '|')"
}

! scripts/spdx.sh --check > "$work/missing" 2>/dev/null || fail "--check passed on a tree without the lines"
[ "$(sort "$work/missing" | tr '\n' ' ')" = "CMakeLists.txt man/tool.1.scd scripts/run.sh src/f.h src/g.cpp " ] ||
  fail "--check listed $(tr '\n' ' ' < "$work/missing")"
scripts/spdx.sh > /dev/null
expect scripts/run.sh $'#!/bin/sh\n# SPDX-License-Identifier: MIT\necho hi'
[ -x scripts/run.sh ] || fail "scripts/run.sh lost its mode"
expect src/f.h $'/* SPDX-License-Identifier: MIT */\nint f(void);'
expect src/g.cpp $'// SPDX-License-Identifier: MIT\nint g() { return 0; }'
expect CMakeLists.txt $'# SPDX-License-Identifier: MIT\nadd_library(g src/g.cpp)'
expect man/tool.1.scd $'tool(1)\n; SPDX-License-Identifier: MIT\n\n# NAME'
expect fuzz/corpus/image/seed '#!x not a script'
expect notes.md '# Notes'

sums() { find . -type f -exec md5sum {} + | sort; }
sums > "$work/sums"
[ -z "$(scripts/spdx.sh)" ] || fail "a second run changed files"
sums | diff -u "$work/sums" - || fail "a second run changed files"
scripts/spdx.sh --check || fail "--check fails after the lines were added"
echo "spdx test: passed"
