#!/usr/bin/env bash
# Checks that the README, with the page that lists every option
# (docs/options.md, when there is one), tells the program as it is:
#  - every command-line option the program looks up (src/) or lists in its
#    table of options is named in one of them, every option either names is one
#    the program knows, and every option looked up is in the table;
#  - every file either links to, and every repository path either names in
#    backticks under scripts/, tools/, src/, tests/, docs/, benchmarks/ or fuzz/,
#    exists.
# Prints one line per finding and exits 1 when there is any.
#
#   tests/readme_check.sh SOURCE_ROOT
set -uo pipefail

root="${1:?usage: readme_check.sh SOURCE_ROOT}"
readme="$root/README.md"
[ -f "$readme" ] || { echo "no README.md in $root"; exit 2; }
options_page="docs/options.md"
# The documents checked, as named in the findings (the README as "README").
documents=(README.md)
[ -f "$root/$options_page" ] && documents+=("$options_page")
name_of() { [ "$1" = README.md ] && echo README || echo "$1"; }

failures=0
fail() {
  echo "$1"
  failures=$((failures + 1))
}

# Options as the program asks for them: by name in a command-line look-up, the
# editor switch, and the repeatable project option.
looked_up_options() {
  grep -rhoE 'cmdline(HasOption|OptionIndex|OptionValue|OptionIntInRange)\("-[A-Za-z_]+"' "$root/src" |
    sed -E 's/.*\("(-[A-Za-z_]+)"/\1/' | tr 'A-Z' 'a-z'
  grep -rqE 'bool is_editor_mode\(\)' "$root/src" && echo "-ui"
  grep -rqE 'cmdlineProjectList\(\)' "$root/src" && echo "-project"
}
# The program's table of options (src/system/cmdline.cpp), when it has one: the
# start-up refuses every other word, so an option looked up must be in it.
option_table="$root/src/system/cmdline.cpp"
table_options() {
  [ -f "$option_table" ] && grep -oE '^ *\{"-[a-z_]+", CmdlineValue::' "$option_table" | sed -E 's/^ *\{"(-[a-z_]+)".*/\1/'
}
program_options() {
  looked_up_options
  table_options
}
# Options as a document names them: a backticked word starting with one dash
# and a small letter (`-assets DIR/`, `-win`; not a `-DNAME=...` of CMake),
# outside the indented command examples.
document_options() {
  grep -vE '^    ' "$root/$1" | grep -oE '`-[a-z_]+[^`]*`' | sed -E 's/^`(-[a-z_]+).*/\1/'
}

# The program matches options without regard to case.
mapfile -t known < <(program_options | sort -u)
mapfile -t named < <(for document in "${documents[@]}"; do document_options "$document"; done | sort -u)
if [ ${#documents[@]} -gt 1 ]; then
  not_named="neither README nor $options_page names the option"
else
  not_named="README does not name the option"
fi
# Membership by table, not by a pipe into "grep -q": under pipefail the writer
# of such a pipe can be killed by SIGPIPE once grep has found its line, which
# failed the check at random.
declare -A is_known=() is_named=()
for option in "${known[@]}"; do is_known[$option]=1; done
for option in "${named[@]}"; do is_named[$option]=1; done
for option in "${known[@]}"; do
  [ -n "${is_named[$option]:-}" ] || fail "$not_named $option"
done
if [ -f "$option_table" ]; then
  declare -A in_table=()
  while IFS= read -r option; do in_table[$option]=1; done < <(table_options)
  while IFS= read -r option; do
    [ -n "${in_table[$option]:-}" ] || fail "the program looks up $option, which its table of options lacks"
  done < <(looked_up_options | sort -u)
fi
for document in "${documents[@]}"; do
  while IFS= read -r option; do
    [ -n "${is_known[$option]:-}" ] ||
      fail "$(name_of "$document") names $option, which the program does not know"
  done < <(document_options "$document" | sort -u)
done

for document in "${documents[@]}"; do
  # Links to files of the repository ([text](path), not URLs or anchors), from
  # the document's own folder.
  folder="$(dirname "$document")"
  while IFS= read -r target; do
    target="${target%%#*}"
    [ -z "$target" ] && continue
    [ -e "$root/$folder/$target" ] || fail "$(name_of "$document") links to $target, which does not exist"
  done < <(grep -oE '\]\([^)]+\)' "$root/$document" | sed -E 's/^\]\((.*)\)$/\1/' | grep -vE '^[a-z]+:')

  # Repository paths in backticks (globs and placeholders are left alone).
  while IFS= read -r path; do
    case "$path" in *'*'* | *'<'* | *'NAME'* | *'...'*) continue ;; esac
    [ -e "$root/$path" ] || fail "$(name_of "$document") names $path, which does not exist"
  done < <(grep -oE '`(scripts|tools|src|tests|docs|benchmarks|fuzz)/[^` ]+`' "$root/$document" | tr -d '`' | sort -u)
done

[ "$failures" -eq 0 ]
