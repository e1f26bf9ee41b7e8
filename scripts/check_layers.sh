#!/usr/bin/env bash
# Lists every include in engine/src and app/src that points to a folder above
# its own, and fails if there is one.
#
# Each tree's folders are layered in one order, lowest first; a file may
# include its own folder and the folders below it. The app sits above the
# whole engine: an app file may include any engine header, an engine file no
# app header. Both trees are include roots of the app, so an include such as
# "base/lib.hpp" is classified by the tree that holds that path, not by the
# tree of the including file. A path without a folder ("build_config.hpp",
# generated into the build folder) lies below both trees. A path that no tree
# holds, or that both hold, is an error too.
#
# Output: one line per include out of order, a count per tree and the summary
# line "layers: N passed, M failed" over all includes. Exit 1 on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

engine_order=(base records trust net zip sync artifacts flow)
app_order=(platform core gates jobs commands wiring)

# Each folder's place in its tree's order, keyed "<tree>/<folder>".
declare -A rank=()
for i in "${!engine_order[@]}"; do rank["engine/${engine_order[$i]}"]=$i; done
for i in "${!app_order[@]}"; do rank["app/${app_order[$i]}"]=$i; done

total_passed=0
total_failed=0

# check_tree <tree>: checks every include of <tree>/src, prints its count.
check_tree() {
  local tree=$1
  local root=$tree/src passed=0 failed=0
  local file folder own included target inc_folder inc_rank
  while IFS=$'\t' read -r file included; do
    folder=${file#"$root"/}
    folder=${folder%%/*}
    own=${rank["$tree/$folder"]:-}
    if [ -z "$own" ]; then
      echo "  $file: lies in no folder of the $tree order"
      failed=$((failed + 1))
      continue
    fi
    if [[ $included != */* ]]; then
      passed=$((passed + 1))
      continue
    fi
    # The tree that holds the path: both are include roots.
    target=none
    if [ -f "engine/src/$included" ]; then target=engine; fi
    if [ -f "app/src/$included" ]; then
      if [ "$target" = engine ]; then target=both; else target=app; fi
    fi
    if [ "$target" = none ] || [ "$target" = both ]; then
      echo "  $file: \"$included\" is held by $target of the trees"
      failed=$((failed + 1))
      continue
    fi
    if [ "$target" != "$tree" ]; then
      # The app may use the engine; the engine may not use the app.
      if [ "$tree" = engine ]; then
        echo "  $file: \"$included\" is in app/src, above the engine"
        failed=$((failed + 1))
      else
        passed=$((passed + 1))
      fi
      continue
    fi
    inc_folder=${included%%/*}
    inc_rank=${rank["$tree/$inc_folder"]:-}
    if [ -z "$inc_rank" ]; then
      echo "  $file: \"$included\": folder $inc_folder/ is not in the $tree order"
      failed=$((failed + 1))
    elif [ "$inc_rank" -gt "$own" ]; then
      echo "  $file: \"$included\": $inc_folder/ is above $folder/"
      failed=$((failed + 1))
    else
      passed=$((passed + 1))
    fi
  done < <(grep -rH --include='*.hpp' --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root" |
           sed 's/^\([^:]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1\t\2/' | sort)
  local -n order=${tree}_order
  echo "$root ($(IFS='<'; echo "${order[*]}" | sed 's/</ < /g')): $passed includes in order, $failed out of order"
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

check_tree engine
check_tree app
echo "layers: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
