# Reading the settings page's map (sourced by the screen tests): with VTL_GUI_TEST_STATE set, the
# page writes beside that file a line per control, "id left top width height enabled checked
# text", relative to the main window. The caller sets $map (the file) and $win (the
# main window).

# field ID N: the Nth field of the control's line.
field() { awk -v id="$1" -v n="$2" "\$1 == id { print \$n; exit }" "$map" 2>/dev/null; }
# text_of ID: the text the control shows.
text_of() { awk -v id="$1" "\$1 == id { for (i = 8; i <= NF; ++i) printf \"%s%s\", (i > 8 ? \" \" : \"\"), \$i; exit }" "$map" 2>/dev/null; }
# click_id ID: a click in the middle of the control.
click_id() {
  x=$(( $(field "$1" 2) + $(field "$1" 4) / 2 )); y=$(( $(field "$1" 3) + $(field "$1" 5) / 2 ))
  xdotool mousemove --window "$win" "$x" "$y" click 1
}
