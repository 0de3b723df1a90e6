#!/bin/sh
# A session run from the main window as a person runs it, under a virtual X server: the
# buttons are clicked with the mouse where the window has placed them, and every wait is for
# an event (a file's size, a line on the log page, a status the window shows), bounded only
# against hangs. The window's state (its status, the statistics panels' texts, the log page's
# text, where the buttons are) comes from the file VTL_GUI_TEST_STATE names.
#
#   file     the preview boxes switch their panes; Start, the file grows, the input and output
#            previews move and the meters light with the tone, a screenshot, Stop: ffprobe
#            reads the file with the profile's codecs and size; the log page shows the
#            session's lines and the session log file holds them. Then a crop drag on the input
#            preview shows its even margins in the settings page's crop edits, and the next
#            session's file has the cropped size.
#   publish  publishing to a local nginx and writing a file: the server panel shows the
#            connection's bandwidth while nginx's recording grows; killing nginx brings the
#            reconnection lines to the log page and changes the status picture.
#   close    the window is closed during a publishing session: after the question is answered
#            the stop sequence runs, so nginx's recording is whole and the file is finished.
#   lost     the camera is removed during a file session: the capture watchdog stops the
#            session, reports it, and the file is finished.
#   full     the output file cannot grow past a size limit (the disk refuses the write): the
#            operator is told in a message box and on the log page, and the session ends.
#   full_publish  the same while publishing to nginx: the file stops, the status shows
#            streaming only, and nginx keeps receiving until Stop.
#   unfinished  a ZKM file whose index cannot be written at the stop (the size limit is set to
#            the file's size once both devices have ended their streams): the operator is told in
#            a message box and on the log page, and the window is ready for the next session.
#   restart  the microphone stalls for 35 seconds during a file session: the multiplexer's audio
#            queue overflows, the session stops and a new one starts at once (the file of the
#            first moved aside), shown running; Stop brings the window back to its stopped state.
# The cases whose session fails once it ran (lost, full, unfinished) end the program with 1,
# the others with 0.
#
# Arguments: the program, the window manager's close request sender, the screenshot folder, the
# case.
set -eu
program=$(readlink -f "$1")
closer=$(readlink -f "$2")
shots=$3
case=$4
. "$(dirname "$(readlink -f "$0")")/../../tests/x/screen_test.sh"
mkdir -p "$shots" "$work/home" "$work/nginx/rec" "$work/nginx/logs"
chmod 0777 "$work/nginx/rec"  # nginx's worker may run as nobody
cleanup() {
  # The server the test started, by the id it kept.
  if [ -s "$work/nginx.pid" ]; then kill -9 "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
error_log $work/nginx/error.log info;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; application live { live on; meta copy; record all; record_path $work/nginx/rec; } } }
CONF

file=clip.zkt codecs="<video><format>VP6</format>" audio_format=MP3
if [ "$case" = unfinished ]; then
  file=clip.zkm codecs="<video><format>H.264</format>" audio_format=AAC
fi
output="<file><path>$work/$file</path></file>"
case "$case" in file | full | unfinished | restart) ;; *)
  if [ ! -x /usr/sbin/nginx ] || [ ! -r /usr/lib/nginx/modules/ngx_rtmp_module.so ]; then
    echo "nginx with the RTMP module is not installed"
    exit 0
  fi
  output="$output<rtmp><url>rtmp://127.0.0.1:$port/live</url><stream>window</stream></rtmp>"
  ;;
esac
cat > "$work/profile.xml" <<XML
<vantrel_profile><capture><video><device>Test Pattern Camera</device><frame_rate>25</frame_rate><size><width>320</width><height>240</height></size></video><audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio></capture><process><video><crop><left>0</left><right>0</right><top>0</top><bottom>0</bottom></crop></video></process><encode>$codecs<datarate>400</datarate><size><width>320</width><height>240</height></size></video><audio><format>$audio_format</format><datarate>96</datarate></audio></encode><reconnectinterval><attempts>50</attempts><interval>1</interval></reconnectinterval><output>$output</output><preview><video><input><zoom>100%</zoom></input><output><zoom>100%</zoom></output></video><audio></audio></preview><log><level>1</level><directory>$work</directory></log></vantrel_profile>
XML

if [ "$case" = lost ]; then
  echo "Test Pattern Camera: lost_after_ms=4000" > "$work/faults.txt"
  export VTL_DEVICE_FAULTS="$work/faults.txt"
fi
if [ "$case" = unfinished ]; then
  # About three seconds of each, then the end of both streams: nothing more is written until
  # the stop.
  printf "Test Pattern Camera: eos_after_frames=75\nTest Tone Microphone: eos_after_frames=30\n" > "$work/faults.txt"
  export VTL_DEVICE_FAULTS="$work/faults.txt"
fi
if [ "$case" = restart ]; then
  echo "Test Tone Microphone: stall_after_ms=2000 stall_ms=35000" > "$work/faults.txt"
  export VTL_DEVICE_FAULTS="$work/faults.txt"
fi
export WORK="$work" CLOSER="$closer" SHOTS="$shots" CASE="$case" PORT="$port" HOME="$work/home" FILE="$file" \
  VTL_GUI_TEST_STATE="$work/state.txt" FAILURE_SHOT="session_window_${case}_failure" HELPERS="$here/window_helpers.sh"
on_screen 500 1280x1024x24 '
  . "$HELPERS"
  start_nginx() {
    /usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
    nginx_pid=$!
    echo "$nginx_pid" > "$WORK/nginx.pid"
    wait_until "\"\$PYTHON\" -c \"import socket; socket.create_connection((\\\"127.0.0.1\\\", $PORT), 1)\" 2>/dev/null" ||
      fail "nginx did not start"
  }
  # A ZKT file is an FLV-structured stream under its own signature: ffprobe reads a copy with
  # the FLV one.
  as_flv() { cp "$1" "$2"; printf FLV | dd of="$2" bs=1 count=3 conv=notrunc 2>/dev/null; }
  # The part of a window screenshot a pane covers, inside its 2-pixel frame.
  pane_shot() {
    [ "$(value "visible.$3")" = 1 ] || fail "the pane $3 is not shown"
    set -- "$1" "$2" $(value "rect.$3")
    [ $# = 6 ] || fail "the window did not say where the pane is"
    convert "$1" -crop "$(($5 - 4))x$(($6 - 4))+$(($3 + 2))+$(($4 + 2))" +repage "$2"
  }
  # Waits until the pane shows another picture than in the screenshot named.
  await_moving() {
    pane_shot "$1" before.png "$2"
    n=0
    while :; do
      n=$((n + 1))
      [ $n -le 600 ] || fail "the pane $2 shows no moving picture"
      window_frame "$win" later.png
      pane_shot later.png after.png "$2"
      d=$(compare -metric AE before.png after.png null: 2>&1 || true)
      [ "${d%% *}" != 0 ] && break
    done
  }
  # The message box titled $1 that tells the operator of $2, kept in $report until answered.
  box() {
    report=$(xwin_find --onlyvisible "^$1\$") || true
    [ -n "$report" ] || fail "$2 was not reported"
  }
  answer_box() {
    xdotool windowfocus --sync "$report"
    xdotool key Return
  }
  session_ended() {
    wait_until "[ \"\$(value running)\" = 0 ] && grep -q \"Session Stopped\" \"$state.log\"" ||
      fail "the session did not end"
  }
  # Lit segments on the left meter: green well above the panel grey.
  lit() {
    window_frame "$win" meter.png
    pane_shot meter.png bar.png left_meter
    convert bar.png -fx "g>0.6 && r<0.4 ? 1 : 0" -format "%[fx:mean>0]" info:
  }
  # A crop edit of the settings page, as its control map shows it (id ... enabled check text).
  page_edit() { sed -n "s/^$1 .* -1 \([0-9]*\)\$/\1/p" "$state.page" 2>/dev/null; }
  video_frames() {
    ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1"
  }

  cd "$WORK"
  case "$CASE" in file | full | unfinished | restart) ;; *) start_nginx ;; esac
  case "$CASE" in
  full*)
    # No file of the program may pass 600 KiB: a write of the output file past it fails (the
    # program ignores the signal such a write raises, so the write returns its error).
    sh -c "ulimit -f 1200; exec \"\$0\" \"\$@\"" "$0" /p "$WORK/profile.xml" /l "$WORK/session.log" \
      > "$WORK/out.txt" 2>&1 &
    ;;
  *) "$0" /p "$WORK/profile.xml" /l "$WORK/session.log" > "$WORK/out.txt" 2>&1 & ;;
  esac
  pid=$!
  win=$(xwin_find --onlyvisible "^Vantrel\$") || true
  [ -n "$win" ] || fail "the main window did not appear"
  wait_until "grep -q ^rect.start= \"$state\"" || fail "no window state"
  if [ "$CASE" = file ]; then
    # The profile'"'"'s preview boxes are checked, sit on the tab'"'"'s edge, and switch their pane.
    wait_until "[ \"\$(value check.preview_input)\" = \"1 1\" ] && [ \"\$(value visible.input_pane)\" = 1 ]" ||
      fail "the input preview is not on: $(value check.preview_input) $(value visible.input_pane)"
    [ "$(value rect.preview_input | cut -d " " -f 2)" = "$(value rect.tab | cut -d " " -f 2)" ] ||
      fail "the Input box is not on the tab'"'"'s edge: $(value rect.preview_input), tab $(value rect.tab)"
    click_place preview_input
    wait_until "[ \"\$(value visible.input_pane)\" = 0 ] && [ \"\$(value check.preview_input)\" = \"0 1\" ]" ||
      fail "the Input box did not hide the input pane"
    click_place preview_input
    wait_until "[ \"\$(value visible.input_pane)\" = 1 ]" || fail "the Input box did not show the input pane again"
  fi

  click_place start
  wait_until "[ \"\$(value running)\" = 1 ]" || fail "Start did not start a session"
  # The file grows while the session runs.
  wait_until "[ \$(size_of $FILE) -gt 0 ]" || fail "no file written"
  first=$(size_of $FILE)
  wait_until "[ \$(size_of $FILE) -gt $first ]" || fail "the file does not grow"
  # Figures on the encoding panel: the stream time moves past one second.
  wait_until "[ -n \"\$(value encoding.1189)\" ] && [ \"\$(value encoding.1189)\" != 0:00:00 ]" ||
    fail "the encoding panel shows no stream time"

  case "$CASE" in
  file)
    [ "$(value status_text)" = "Encoding to file..." ] || fail "status: $(value status_text)"
    [ "$(value status_picture)" = 242 ] || fail "status picture $(value status_picture), not the file one"
    # The preview boxes are locked while the session runs; the panes show moving pictures and
    # the meters the tone.
    [ "$(value check.preview_input)" = "1 0" ] || fail "input box during the session: $(value check.preview_input)"
    window_frame "$win" first.png
    await_moving first.png input_pane
    await_moving first.png output_pane
    n=0
    until [ "$(lit)" = 1 ]; do n=$((n + 1)); [ $n -le 600 ] || fail "the meters never light"; done
    window_frame "$win" "$SHOTS/main_window_session.png"
    click_place stop
    wait_until "[ \"\$(value running)\" = 0 ] && [ \"\$(value status_text)\" = \"Editing encoding options\" ]" ||
      fail "Stop did not end the session"
    wait_until "grep -q \"Session Stopped\" \"$state.log\"" || fail "the log page misses the session end"
    # The profile'"'"'s codecs and size, and every frame decodes.
    as_flv clip.zkt clip.flv
    streams=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 clip.flv | sort | tr "\n" " ")
    [ "$streams" = "mp3 vp6f,320,240 " ] || fail "streams of the file: $streams"
    ffmpeg -nostdin -v error -xerror -i clip.flv -f null - || fail "the file does not decode"
    # The log page shows the session'"'"'s lines, and the session log file has each of them.
    for line in "Session Started" "Video Encoding Started" "Audio Encoding Started" "Session Stopped"; do
      grep -q "$line" "$state.log" || fail "the log page misses: $line"
    done
    tr -d "\r" < "$state.log" | grep -v "^\$" | while IFS= read -r line; do
      tr -d "\r" < session.log | grep -qxF -- "$line" || { echo "not in the log file: $line"; exit 1; }
    done || fail "the log page shows lines the log file does not hold"

    # The capture graph again, with its previews: a drag from the crop rectangle'"'"'s top-left
    # handle (video-window pixels 1,1) to 41,31 crops 42 and 32, even, on the settings page.
    wait_until "[ \"\$(value graph_kind)\" = 1 ] && [ \"\$(value visible.input_pane)\" = 1 ]" ||
      fail "no capture graph after the session"
    set -- $(value rect.input_pane)
    eval "$(xdotool getwindowgeometry --shell "$win")"
    vx=$((X + $1 + 2)); vy=$((Y + $2 + 2))
    xdotool mousemove $((vx + 1)) $((vy + 1)) mousedown 1
    xdotool mousemove $((vx + 41)) $((vy + 31))
    wait_until "[ \"\$(value crop)\" = \"42 32 0 0\" ]" || fail "the drag gave the margins $(value crop)"
    xdotool mouseup 1
    wait_until "[ \"\$(page_edit 1031) \$(page_edit 1029) \$(page_edit 1027) \$(page_edit 1025)\" = \"42 32 0 0\" ]" ||
      fail "crop edits left top right bottom: $(page_edit 1031) $(page_edit 1029) $(page_edit 1027) $(page_edit 1025)"
    # The next session encodes the cropped picture.
    click_place start
    wait_until "[ \"\$(value running)\" = 1 ]" || fail "Start did not start the second session"
    wait_until "[ -n \"\$(value encoding.1189)\" ] && [ \"\$(value encoding.1189)\" != 0:00:00 ]" ||
      fail "the second session shows no stream time"
    click_place stop
    wait_until "[ \"\$(value running)\" = 0 ] && [ \$(grep -c \"Session Stopped\" \"$state.log\") = 2 ]" ||
      fail "Stop did not end the second session"
    # The previews and the decoders of both sessions look their converters up in the table that
    # the start and the first decoder registration filled: two sets of eight, no more.
    [ "$(value yv12_converters)" = 16 ] || fail "converter table after two sessions: $(value yv12_converters)"
    as_flv clip.zkt clip.flv
    streams=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 clip.flv | sort | tr "\n" " ")
    [ "$streams" = "mp3 vp6f,278,208 " ] || fail "streams of the cropped file: $streams"
    ;;
  publish)
    wait_until "value status_text | grep -q \"Streaming to Primary\"" || fail "not publishing"
    [ "$(value status_picture)" = 241 ] || fail "status picture $(value status_picture), not file and server"
    # The server panel: the primary'"'"'s bandwidth, while nginx records more and more bytes.
    wait_until "value server.1214 | grep -q \"^[1-9][0-9]* kbps\$\"" || fail "no bandwidth on the server panel"
    grep -q "^server.1215=.* Sec \$" "$state" || fail "no buffer figure on the server panel"
    recorded=$(size_of nginx/rec/window.flv)
    wait_until "[ \$(size_of nginx/rec/window.flv) -gt $recorded ]" || fail "nginx receives nothing"
    window_frame "$win" "$SHOTS/main_window_publishing.png"
    kill -9 "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
    wait_until "grep -q \"Primary - Reestablishing connection, try 1\" \"$state.log\"" ||
      fail "no reconnection lines on the log page"
    wait_until "value status_text | grep -q \"Attempting to reconnect to Primary\"" || fail "status: $(value status_text)"
    wait_until "[ \"\$(value status_picture)\" = 242 ]" || fail "the status picture did not change to the file one"
    click_place stop
    wait_until "[ \"\$(value running)\" = 0 ]" || fail "Stop did not end the session"
    ;;
  lost)
    box "Problem capturing audio/video data" "the lost camera"
    wait_until "grep -q \"Problem capturing audio/video data. Stopping encoding process.\" \"$state.log\"" ||
      fail "the log page misses the capture problem"
    answer_box
    session_ended
    as_flv clip.zkt clip.flv
    ffmpeg -nostdin -v error -xerror -i clip.flv -f null - || fail "the file does not decode"
    ;;
  full | full_publish)
    box "Problem writing output file" "the failed file output"
    wait_until "grep -qE \"(The disk is full: the output file ends here|The output file could not be written) [(]error \" \"$state.log\"" ||
      fail "the log page misses the failed file output"
    [ $(size_of clip.zkt) -le 614400 ] || fail "the file grew past the limit: $(size_of clip.zkt)"
    import -window root "$SHOTS/file_output_failed_$CASE.png"
    if [ "$CASE" = full ]; then
      # Nothing is left to do: the session has ended, and the window is ready for the next.
      session_ended
      wait_until "[ \"\$(value status_picture)\" = 240 ]" || fail "status picture $(value status_picture), not idle"
      grep -q "Stopping encoding process" "$state.log" || fail "the log page does not say the session stops"
    else
      # The file has stopped, the stream goes on: the status shows streaming only.
      grep -q "Continuing streaming to the server" "$state.log" || fail "the log page does not say streaming goes on"
      wait_until "[ \"\$(value status_picture)\" = 243 ]" || fail "status picture $(value status_picture), not the server one"
      [ "$(value running)" = 1 ] || fail "the session ended"
      recorded=$(size_of nginx/rec/window.flv)
      wait_until "[ \$(size_of nginx/rec/window.flv) -gt $recorded ]" || fail "nginx receives nothing after the file stopped"
    fi
    answer_box
    if [ "$CASE" = full_publish ]; then
      click_place stop
      wait_until "[ \"\$(value running)\" = 0 ]" || fail "Stop did not end the session"
    fi
    ;;
  unfinished)
    # The multiplexer says each stream has ended once it has all it will write before the stop.
    wait_until "grep -q \"Video Encoding Stopped\" \"$state.log\" && grep -q \"Audio Encoding Stopped\" \"$state.log\"" ||
      fail "the devices did not end their streams"
    [ "$(value running)" = 1 ] || fail "the session ended with its streams"
    # From now on no file of the program may grow: the stop cannot write the file'"'"'s index.
    "$PYTHON" -c "import resource as r, sys; p = int(sys.argv[1]); r.prlimit(p, r.RLIMIT_FSIZE, (int(sys.argv[2]), r.prlimit(p, r.RLIMIT_FSIZE)[1]))" \
      "$pid" "$(size_of $FILE)" || fail "the file-size limit could not be set"
    click_place stop
    box "Problem writing output file" "the unfinished file"
    wait_until "grep -q \"The output file could not be finished (error \" \"$state.log\"" ||
      fail "the log page misses the unfinished file"
    import -window root "$SHOTS/file_output_failed_$CASE.png"
    answer_box
    session_ended
    wait_until "[ \"\$(value status_picture)\" = 240 ]" || fail "status picture $(value status_picture), not idle"
    # What was recorded is kept for recovery.
    [ -s "$FILE.journal" ] || fail "the unfinished file has no journal"
    ;;
  restart)
    # The stalled microphone overflows the audio queue of the multiplexer after about half a minute.
    wait_until "grep -q \"Restarting the encoding session.\" \"$state.log\"" ||
      fail "no capture problem reported"
    wait_until "grep -q \"Renaming existing file from $WORK/clip.zkt to $WORK/clip.0.zkt\" \"$state.log\"" ||
      fail "the restart did not move the first file aside: $(grep -i "renam" "$state.log")"
    wait_until "[ \$(grep -c \"Session Started\" \"$state.log\") = 2 ] && [ \"\$(value running)\" = 1 ]" ||
      fail "no second session: running $(value running), status $(value status_text)"
    wait_until "[ \"\$(value status_text)\" = \"Encoding to file...\" ]" || fail "status: $(value status_text)"
    [ "$(value check.preview_input)" = "1 0" ] || fail "input box during the second session: $(value check.preview_input)"
    wait_until "[ \$(size_of $FILE) -gt 0 ]" || fail "the second session writes nothing"
    [ -s clip.0.zkt ] || fail "the file of the first session is gone"
    window_frame "$win" "$SHOTS/main_window_restarted.png"
    click_place stop
    wait_until "[ \"\$(value running)\" = 0 ] && [ \"\$(value status_text)\" = \"Editing encoding options\" ]" ||
      fail "Stop did not end the second session: running $(value running), status $(value status_text)"
    wait_until "[ \"\$(value check.preview_input)\" = \"1 1\" ]" ||
      fail "the window stays locked: $(value check.preview_input)"
    [ "$(grep -c "Session Started" "$state.log")" = 2 ] || fail "a third session started"
    as_flv clip.0.zkt first.flv
    ffmpeg -nostdin -v error -xerror -i first.flv -f null - || fail "the first file does not decode"
    ;;
  close)
    wait_until "value status_text | grep -q \"Streaming to Primary\"" || fail "not publishing"
    recorded=$(size_of nginx/rec/window.flv)
    wait_until "[ \$(size_of nginx/rec/window.flv) -gt $recorded ]" || fail "nginx receives nothing"
    "$CLOSER" "$win" || fail "the close request could not be sent"
    question=$(xwin_find --onlyvisible "^Stop Streaming\$") || true
    [ -n "$question" ] || fail "closing during a session did not ask"
    xdotool windowfocus --sync "$question"
    xdotool key Return
    ;;
  esac

  [ "$CASE" = close ] || "$CLOSER" "$win" || fail "the close request could not be sent"
  # A session that failed once it ran (nothing left to write to) ends the program with 1.
  case "$CASE" in lost | full | unfinished) program_ends 1 ;; *) program_ends ;; esac
  last=$(tr -d "\r" < session.log | grep -v "^\$" | tail -n 1)
  case "$last" in *"Closing Application.") ;; *) fail "the log is not finished: $last" ;; esac

  if [ "$CASE" = close ]; then
    # The stop sequence unpublished before the program ended: the server said so, and its
    # recording holds every frame the file holds, each one decodable.
    grep -q "Primary - Stream Status: NetStream.Unpublish.Success" session.log || fail "not unpublished"
    grep -q "Session Stopped" session.log || fail "the session did not end before the program"
    wait_until "! ls -l /proc/$nginx_pid/fd 2>/dev/null | grep -q window.flv" || fail "nginx keeps its recording open"
    as_flv clip.zkt clip.flv
    ffmpeg -nostdin -v error -xerror -i clip.flv -f null - || fail "the file does not decode"
    ffmpeg -nostdin -v error -xerror -i nginx/rec/window.flv -f null - || fail "the recording does not decode"
    in_file=$(video_frames clip.flv)
    in_recording=$(video_frames nginx/rec/window.flv)
    [ "$in_recording" -ge "$in_file" ] || fail "the recording has $in_recording frames, the file $in_file"
  fi
' "$program"
