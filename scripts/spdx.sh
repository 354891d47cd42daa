#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the licence identifier at the top of every source file of the project,
# in the file's own comment syntax; files that already carry one are left
# alone, so running it twice changes nothing.
#   spdx.sh           add the line where it is missing
#   spdx.sh --check   list the files without one; exit 1 if there are any
#   spdx.sh [--check] FILE...   only these files
# Source files are the tracked files (every file under the tree when it is
# not a git checkout of its own), less data: seed corpora, images, package lists, docs.
set -euo pipefail
cd "$(dirname "$0")/.."
tag='SPDX-License-Identifier: MIT'

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi

list_files() {
  if [ $# -gt 0 ]; then
    printf '%s\n' "$@"
  elif [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
    git ls-files
  else
    find . -path ./build -prune -o -path './build-*' -prune -o -path ./.git -prune -o \
      -type f -print | sed 's|^\./||'
  fi
}

# The comment line for a file, empty for a file that is not source.
comment_for() {
  case $1 in
    fuzz/corpus/*) ;;
    *.c | *.h | *.map) echo "/* $tag */" ;;
    *.cpp | *.cc | *.hpp) echo "// $tag" ;;
    *.scd) echo "; $tag" ;;
    CMakeLists.txt | */CMakeLists.txt | *.cmake | *.cmake.in | *.pc.in | *.sh | *.py | *.bash | \
      *.dict | Makefile | */Makefile | debian/rules | .ci/run)
      echo "# $tag" ;;
    *) [ -f "$1" ] && head -c 2 "$1" | grep -q '^#!' && echo "# $tag" ;;
  esac
  return 0
}

# Lines that have to stay first: an interpreter line, a manual page's title.
kept_lines() {
  case $1 in
    *.scd) echo 1 ;;
    *) if head -c 2 "$1" | grep -q '^#!'; then echo 1; else echo 0; fi ;;
  esac
}

has_tag() { head -n 5 "$1" | grep -qF "$tag"; }

add_tag() {  # add_tag FILE COMMENT
  local file=$1 comment=$2 keep tmp
  keep=$(kept_lines "$file")
  tmp=$(mktemp "$file.spdx.XXXXXX")
  { head -n "$keep" "$file"; echo "$comment"; tail -n +$((keep + 1)) "$file"; } > "$tmp"
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
}

missing=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  comment=$(comment_for "$file")
  [ -n "$comment" ] || continue
  has_tag "$file" && continue
  if [ "$check" = 1 ]; then
    echo "$file"
    missing=$((missing + 1))
  else
    add_tag "$file" "$comment"
    echo "spdx: $file"
  fi
done < <(list_files "$@")

if [ "$missing" -gt 0 ]; then
  echo "spdx: $missing source files without '$tag' (scripts/spdx.sh adds it)" >&2
  exit 1
fi
