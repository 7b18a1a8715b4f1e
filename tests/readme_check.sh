#!/usr/bin/env bash
# Checks that the README tells the program as it is:
#  - every command-line option the program looks up (src/) is named in the
#    README, and every option the README names is one the program looks up;
#  - every file the README links to, and every repository path it names in
#    backticks under scripts/, tools/, src/, tests/, docs/, benchmarks/ or fuzz/,
#    exists.
# Prints one line per finding and exits 1 when there is any.
#
#   tests/readme_check.sh SOURCE_ROOT
set -uo pipefail

root="${1:?usage: readme_check.sh SOURCE_ROOT}"
readme="$root/README.md"
[ -f "$readme" ] || { echo "no README.md in $root"; exit 2; }

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# Options as the program asks for them: by name in a command-line look-up, the
# editor switch, and the repeatable project option.
program_options() {
  grep -rhoE 'cmdline(HasOption|OptionIndex|OptionValue|OptionIntInRange)\("-[A-Za-z_]+"' "$root/src" |
    sed -E 's/.*\("(-[A-Za-z_]+)"/\1/' | tr 'A-Z' 'a-z'
  grep -rqE 'bool is_editor_mode\(\)' "$root/src" && echo "-ui"
  grep -rqE 'cmdlineProjectList\(\)' "$root/src" && echo "-project"
}
# Options as the README names them: a backticked word starting with one dash
# and a small letter (`-assets DIR/`, `-win`; not a `-DNAME=...` of CMake),
# outside the indented command examples.
readme_options() {
  grep -vE '^    ' "$readme" | grep -oE '`-[a-z_]+[^`]*`' | sed -E 's/^`(-[a-z_]+).*/\1/'
}

# The program matches options without regard to case.
mapfile -t known < <(program_options | sort -u)
mapfile -t named < <(readme_options | sort -u)
for option in "${known[@]}"; do
  printf '%s\n' "${named[@]}" | grep -qxF -- "$option" || fail "README does not name the option $option"
done
for option in "${named[@]}"; do
  printf '%s\n' "${known[@]}" | grep -qxF -- "$option" || fail "README names $option, which the program does not know"
done

# Links to files of the repository ([text](path), not URLs or anchors).
while IFS= read -r target; do
  target="${target%%#*}"
  [ -z "$target" ] && continue
  [ -e "$root/$target" ] || fail "README links to $target, which does not exist"
done < <(grep -oE '\]\([^)]+\)' "$readme" | sed -E 's/^\]\((.*)\)$/\1/' | grep -vE '^[a-z]+:')

# Repository paths in backticks (globs and placeholders are left alone).
while IFS= read -r path; do
  case "$path" in *'*'* | *'<'* | *'NAME'* | *'...'*) continue ;; esac
  [ -e "$root/$path" ] || fail "README names $path, which does not exist"
done < <(grep -oE '`(scripts|tools|src|tests|docs|benchmarks|fuzz)/[^` ]+`' "$readme" | tr -d '`' | sort -u)

[ "$failures" -eq 0 ]
