#!/bin/bash
# Fails when the areas of the core include each other, directly or through
# others: every `#include "core/<area>/..."` line is an edge from the including
# file's area to <area>, and the edges must form layers (support at the
# bottom, the bridge and the entry at the top).
#
# Usage: check_area_cycles.sh <core folder>
set -euo pipefail
core="${1:?usage: $0 <core folder>}"
cd "$core"

# "<area> <included area>" once per pair; files directly in the folder
# (the entry) belong to no area and may include any.
edges=$(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"core/[^/"]+/' --include='*.cpp' --include='*.hpp' . |
  sed -nE 's#^\./([^/:]+)/[^:]*:[[:space:]]*\#[[:space:]]*include[[:space:]]*"core/([^/"]+)/.*#\1 \2#p' |
  awk '$1 != $2' | sort -u)

if [ -z "$edges" ]; then
  echo "no area includes another"
  exit 0
fi
if ! loop=$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null); then
  # tsort names the members of each loop it meets, one a line.
  members=$(printf '%s\n' "$loop" | sed -nE 's/^tsort: ([^ ]+)$/\1/p' | sort -u | tr '\n' ' ')
  echo "folder cycle among: ${members% }"
  echo "the includes between them:"
  printf '%s\n' "$edges" | while read -r from to; do
    case " $members " in *" $from "*) ;; *) continue ;; esac
    case " $members " in *" $to "*) ;; *) continue ;; esac
    grep -rlE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"core/$to/" --include='*.cpp' --include='*.hpp' "$from" |
      sed "s#^#  $from -> $to: #" || true
  done
  exit 1
fi
echo "$(printf '%s\n' "$edges" | wc -l) area dependencies, no folder cycle"
