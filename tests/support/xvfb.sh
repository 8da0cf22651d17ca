#!/bin/sh
# The virtual X server of the window tests, as a CTest fixture:
#   xvfb.sh start DIR   starts Xvfb on a free display, writes the display
#                       number to DIR/display and the server's pid to DIR/pid
#   xvfb.sh stop DIR    stops it
# The window tests read DIR/display (VX_XVFB_DISPLAY_FILE).
set -eu
action="$1"
dir="$2"
mkdir -p "$dir"
case "$action" in
start)
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
  fi
  rm -f "$dir/display" "$dir/pid"
  # -displayfd picks a free display and writes its number once the server
  # accepts connections. The server's output goes to a file, so that ctest
  # does not wait for it.
  Xvfb -displayfd 3 -dpi 96 -nolisten tcp -screen 0 1920x1080x24 \
    3>"$dir/display.tmp" >"$dir/xvfb.log" 2>&1 </dev/null &
  echo $! >"$dir/pid"
  i=0
  while [ ! -s "$dir/display.tmp" ]; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "Xvfb did not start:" >&2
      cat "$dir/xvfb.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  mv "$dir/display.tmp" "$dir/display"
  echo "Xvfb on :$(cat "$dir/display")"
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
    rm -f "$dir/pid" "$dir/display"
  fi
  ;;
*)
  echo "usage: xvfb.sh start|stop DIR" >&2
  exit 2
  ;;
esac
