#!/bin/sh
# A private session bus with a real notification daemon (dunst) on a private X display.
#   desktop.sh start DIR    pids in DIR/xvfb.pid, DIR/bus.pid, DIR/dunst.pid; prints the environment to use
# Everything started here is stopped by the caller, by pid.
set -eu
dir=$2
mkdir -p "$dir/run" "$dir/home"
chmod 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home"
# Xvfb picks a free display itself and writes its number, so parallel tests never collide.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
echo $! >"$dir/xvfb.pid"
dbus-daemon --session --nofork --print-address=1 >"$dir/bus.addr" 2>"$dir/bus.log" &
echo $! >"$dir/bus.pid"
i=0
until [ -s "$dir/bus.addr" ] && [ -s "$dir/display" ]; do
  i=$((i + 1))
  if [ $i -gt 200 ]; then cat "$dir/xvfb.log" "$dir/bus.log" >&2; exit 1; fi
  sleep 0.05
done
d=$(head -1 "$dir/display")
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$dir/bus.addr")" DISPLAY=":$d"
# A config of our own: nothing from the machine's, and nothing left on screen for long.
mkdir -p "$HOME/.config/dunst"
# dunst's context menu asks a dmenu-like program to pick a line: this one picks the first line that
# holds the text in DIR/pick (the test writes it), so a test can choose a notification's action.
printf '#!/bin/sh\ngrep -F -m1 -- "$(cat %s/pick 2>/dev/null)"\n' "'$dir'" >"$dir/pick.sh"
chmod +x "$dir/pick.sh"
printf '[global]\n  notification_limit = 0\n  history_length = 500\n  dmenu = "%s"\n' "$dir/pick.sh" >"$HOME/.config/dunst/dunstrc"
dunst -config "$HOME/.config/dunst/dunstrc" >"$dir/dunst.log" 2>&1 &
echo $! >"$dir/dunst.pid"
i=0
until dunstctl count displayed >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 200 ]; then cat "$dir/dunst.log" >&2; exit 1; fi
  sleep 0.05
done
echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
echo "DISPLAY=:$d"
