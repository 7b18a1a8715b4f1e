#!/usr/bin/env bash
# Fails when a source file draws a text through a raw call of the UI library
# whose text is not a literal and that the allow-list does not name: a text a
# project holds is drawn through ui/ui_text.h, which keeps it within what the
# library's draw commands hold, and a new window that calls the library directly
# would bypass it.
#
# The calls checked are the library's text items, tooltips, labelled widgets,
# text fields, windows and popups, text sizes and draw-list text. A call whose
# first argument is a string literal without "%s" passes, except a text field's
# (its text is its second argument); any other must be listed in the
# allow-list, one "path: call" line each (the call as it starts on its line),
# for texts that are the program's own (fixed labels, numbers, names from the
# node-type table).
set -u
src="${1:?usage: ui_text_check.sh SRC_DIR ALLOWED}"
allowed=$(realpath "${2:?usage: ui_text_check.sh SRC_DIR ALLOWED}") || exit 2
cd "$src/.." || exit 2
calls='(ImGui::(Text|TextUnformatted|TextColored|TextDisabled|TextWrapped|LabelText|BulletText|SetTooltip|Button|SmallButton|Selectable|TreeNode|TreeNodeEx|MenuItem|BeginMenu|BeginCombo|Combo|CollapsingHeader|InputText|InputTextMultiline|InputTextWithHint|CalcTextSize|OpenPopup|BeginPopup|BeginPopupModal|Begin|BeginChild)|->AddText)\('
literal='^[^:]*: (ImGui::[A-Za-z]+|->AddText)\((ImVec4\([^)]*\), )?"([^"%]|%[^s])*"'
field='^[^:]*: ImGui::InputText'
# Every call, as "path: call" from its name to the end of its line.
all=$(grep -rnoE "$calls.*" src --include='*.cpp' --include='*.h' | grep -v '^src/ui/ui_text\.cpp:' |
  sed -E 's/^([^:]*):[0-9]+:/\1: /')
found=$( (grep -vE "$literal" <<< "$all"; grep -E "$field" <<< "$all") | sort -u)
status=0
while IFS= read -r call; do
  [ -n "$call" ] || continue
  if ! grep -qxF -- "$call" "$allowed"; then
    echo "raw UI text call: $call (draw it through ui/ui_text.h, or list it in $(basename "$allowed") if its text is the program's own)"
    status=1
  fi
done <<< "$found"
exit $status
