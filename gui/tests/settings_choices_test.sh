#!/bin/sh
# The settings page's lists, fields and spins walked with the mouse and the keyboard under a
# virtual X server, each step checked on what the page shows (its map beside the state file) and
# on the screen's pixels:
# - the video bit rate typed above what H.264 allows falls back to the list's middle item when
#   the codec changes, and the total follows the rates shown; that list's opened rows keep
#   their grey after the current one;
# - the audio lists: "Parametric Stereo" comes with HE-AAC and goes with AAC (Mono then), AAC's
#   bit rates at 8000 Hz, the four formats with video off and the total without video,
#   Nellymoser's disabled mono channel list;
# - crop, resize and deinterlace at the sizes the camera offers: a margin held within the frame,
#   a spin step of 2, margins cleared when a smaller size leaves no frame, deinterlacing only
#   from 576x480 on, the keep-aspect height and the 2000-pixel cap;
# - an opened list's rows, and the lists' arrow in its enabled and disabled greys and the
#   spin's face.
# Every wait is for what the page shows, bounded only against hangs. Screenshots go to the
# folder given.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><encode><video><format>VP6</format><datarate>800</datarate><size><width>320</width><height>240</height></size></video><audio><format>MP3</format><datarate>96</datarate></audio></encode><output><file><path>$work/clip.zkt</path></file></output><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML
export FAILURE_SHOT=settings_choices_failure WORK="$work" CLOSER="$closer" SHOTS="$shots" HOME="$work/home" \
       VTL_GUI_TEST_STATE="$work/state.txt"
export HELPERS="$here/window_helpers.sh"
on_screen 600 1280x1024x24 '
  [ -n "${SETTINGS_TRACE:-}" ] && set -x
  . "$HELPERS"
  start_program "$0"
  wait_text 1000 "Test Pattern Camera"
  wait_text 1160 "896 kbps"

  # A list'"'"'s items as the page shows them, "a|b|c".
  items_of() { awk -v id="$1" "\$1 == \"list\" && \$2 == id { sub(/^list [0-9]+ -?[0-9]+ /, \"\"); print; exit }" "$map"; }
  wait_items() { wait_until "[ \"\$(items_of $1)\" = \"$2\" ]" "list $1 holds \"$(items_of "$1")\", not \"$2\""; }
  # The total of the two bit rates the page shows.
  total_shown() { echo "$(( $(text_of 1047) + $(text_of 1048) )) kbps"; }

  # A pixel of the main window (window coordinates) as the screen shows it, "rrggbb".
  pixel() {
    window_frame "$win" "$WORK/frame.png"
    convert "$WORK/frame.png" -format "%[hex:p{$1,$2}]" info: 2>/dev/null | cut -c1-6 | tr A-F a-f
  }
  pixel_is() { [ "$(pixel "$1" "$2")" = "$3" ]; }

  # The opened format list: its rows (13 pixels each, below the list) are drawn by the list
  # itself, the current one ("Mp3") on 0x606060 and the other on 0x4A4A4A. Escape closes it
  # unchanged; the input after it reaches the program after it.
  click_id 1013
  row_x=$(( $(field 1013 2) + $(field 1013 4) - 8 )); rows_top=$(( $(field 1013 3) + $(field 1013 5) ))
  wait_until "pixel_is $row_x $(( rows_top + 6 )) 606060" ||
    fail "the opened list'"'"'s current row is not on 0x606060 (seen $(pixel $row_x $(( rows_top + 6 ))))"
  pixel_is $row_x $(( rows_top + 19 )) 4a4a4a || fail "the opened list'"'"'s other row is not on 0x4A4A4A"
  window_shot "$win" "$SHOTS/settings_choices_list.png"
  key Escape

  # A rate typed above what H.264 allows: the codec change shows the middle item, and the total
  # counts that item, not the typed rate. The list one types into draws its opened rows the
  # window layer'"'"'s way: the rows after the current one ("800", the sixth) stay on the list'"'"'s
  # 0x4A4A4A behind their text.
  click_id 1047
  after_y=$(( $(field 1047 3) + $(field 1047 5) + 6 * 13 + 1 ))
  wait_until "pixel_is $(( $(field 1047 2) + 3 )) $after_y 4a4a4a" ||
    fail "the opened bit-rate list'"'"'s row after the current one is not on 0x4A4A4A (seen $(pixel $(( $(field 1047 2) + 3 )) $after_y))"
  key Escape
  for i in 1 2 3 4 5 6; do key BackSpace; done
  type_to "$win" "25000"
  wait_text 1160 "25096 kbps"
  choose 1172 "H.264"
  wait_text 1047 "950"
  wait_until "[ \"\$(text_of 1160)\" = \"\$(total_shown)\" ]" \
    "the total shows $(text_of 1160) where the page shows $(text_of 1047) and $(text_of 1048) kbps"

  # HE-AAC brings "Parametric Stereo"; AAC takes it away again and shows Mono.
  choose 1013 "HE-AAC"
  wait_items 1015 "Mono|Stereo|Parametric Stereo"
  choose 1015 "Parametric Stereo"
  wait_items 1048 "64|56|48|40|32|28|24|20|16"
  choose 1013 "AAC"
  wait_items 1015 "Mono|Stereo"
  wait_text 1015 "Mono"
  # AAC at 8000 Hz: up to 16 bits a sample in mono, 32 in stereo.
  choose 1014 "8000"
  wait_items 1048 "128|112|96|80|64|56|48|40|32|28|24|20|16"
  choose 1015 "Stereo"
  wait_items 1048 "256|224|192|160|128|112|96|80|64|56|48|40|32|28|24|20|16"
  wait_until "[ \"\$(text_of 1160)\" = \"\$(total_shown)\" ]" "the total does not follow the audio bit rate"

  # Video off: every format on offer, the total only the sound'"'"'s, the video lists disabled
  # and their arrow in the disabled grey. A list'"'"'s arrow sits 10 pixels left of its right
  # edge, 9 down; its separator 19 pixels left of the edge.
  arrow_x=$(( $(field 1000 2) + $(field 1000 4) - 10 )); arrow_y=$(( $(field 1000 3) + 9 ))
  wait_until "pixel_is $arrow_x $arrow_y c0c0c0" || fail "the device list'"'"'s arrow is not 0xC0C0C0 (seen $(pixel $arrow_x $arrow_y))"
  separator_x=$(( $(field 1000 2) + $(field 1000 4) - 19 ))
  pixel_is $separator_x $(( arrow_y + 2 )) 505050 || fail "the device list'"'"'s separator is not 0x505050"
  click_id 1009
  wait_until "! checked 1009 && ! enabled 1000" "the video box did not switch video off"
  wait_items 1013 "Mp3|NellyMoser|AAC|HE-AAC"
  wait_text 1160 "$(text_of 1048) kbps"
  wait_until "pixel_is $arrow_x $arrow_y 909090" || fail "a disabled list'"'"'s arrow is not 0x909090 (seen $(pixel $arrow_x $arrow_y))"
  click_id 1009
  wait_until "checked 1009 && enabled 1000" "the video box did not switch video on"
  wait_until "pixel_is $arrow_x $arrow_y c0c0c0" "the device list'"'"'s arrow did not come back"

  # Nellymoser is mono only: its channel list shows Mono, disabled.
  choose 1172 "VP6"
  choose 1013 "NellyMoser"
  wait_until "[ \"\$(text_of 1015)\" = Mono ] && ! enabled 1015" "Nellymoser'"'"'s channel list is not Mono and disabled"

  # Crop at 320x240: the left margin stops where 80 pixels of width are left beside the right
  # margin; a spin click moves a margin by 2.
  choose 1005 "320x240"
  click_id 1113
  wait_until "checked 1113 && enabled 1031" "the crop box did not enable the margins"
  type_into 1027 50
  wait_text 1027 50
  type_into 1031 200
  wait_text 1031 190
  # The upper half of the top margin'"'"'s spin.
  xdotool mousemove --window "$win" $(( $(field 1028 2) + $(field 1028 4) / 2 )) $(( $(field 1028 3) + 4 )) click 1
  wait_text 1029 2
  # The spin'"'"'s face: its middle line and its body below the line.
  spin_x=$(( $(field 1028 2) + 2 )); spin_line=$(( $(field 1028 3) + $(field 1028 5) / 2 ))
  wait_until "pixel_is $spin_x $spin_line 464646" || fail "the spin'"'"'s middle line is not 0x464646 (seen $(pixel $spin_x $spin_line))"
  pixel_is $spin_x $(( spin_line + 2 )) 606060 || fail "the spin'"'"'s body is not 0x606060 (seen $(pixel $spin_x $(( spin_line + 2 ))))"
  window_shot "$win" "$SHOTS/settings_choices_crop.png"
  # A size too narrow for the margins clears left and right; top and bottom still fit.
  choose 1005 "160x120"
  wait_until "[ \"\$(text_of 1031)\" = 0 ] && [ \"\$(text_of 1027)\" = 0 ]" "the margins wider than the frame were kept"
  [ "$(text_of 1029)" = 2 ] || fail "the top margin changed though it fits"

  # Deinterlacing from 576x480 on; a smaller size clears and disables the box.
  choose 1005 "640x480"
  wait_until "enabled 1007" "640x480 does not offer deinterlacing"
  click_id 1007
  wait_until "checked 1007" "the deinterlace box did not take the click"
  choose 1005 "720x240"
  wait_until "! enabled 1007 && ! checked 1007" "720x240 left deinterlacing on"

  # Resize with the aspect kept at 320x240 (crop off): 2000 wide is 1500 high; 3000 is capped
  # at 2000; a spin click on the height moves it by 2 and the width follows.
  choose 1005 "320x240"
  click_id 1113
  wait_until "! checked 1113" "the crop box did not clear"
  click_id 1114
  wait_until "checked 1114 && enabled 1108" "the resize box did not enable its fields"
  wait_until "[ \"\$(text_of 1108)\" = 320 ] && [ \"\$(text_of 1111)\" = 240 ]" "resize did not start from the input size"
  click_id 1112
  wait_until "checked 1112" "the keep-aspect box did not take the click"
  type_into 1108 2000
  wait_text 1111 1500
  # 247.5 rounds to 248; from there 3000 must come back as 2000 by 1500.
  type_into 1108 330
  wait_text 1111 248
  type_into 1108 3000
  wait_text 1108 2000
  wait_text 1111 1500
  xdotool mousemove --window "$win" $(( $(field 1037 2) + $(field 1037 4) / 2 )) $(( $(field 1037 3) + $(field 1037 5) - 4 )) click 1
  wait_text 1111 1498
  wait_text 1108 1998
  window_shot "$win" "$SHOTS/settings_choices_resize.png"
  close_window
' "$program"
echo "settings choices test passed"
