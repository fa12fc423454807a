#!/bin/sh
# A private PulseAudio daemon whose default sink is a null sink; ALSA's "default" device reaches it
# through the pulse plugin, and its monitor records what was played.
#   audio.sh start DIR          daemon in DIR (pids in DIR/pulse.pid, DIR/keep.pid); prints the environment
#   audio.sh record DIR FILE    records the monitor (s16le, 2 channels, 44100 Hz) into FILE; prints the pid
# Everything started here is stopped by the caller, by pid.
set -eu
cmd=$1 dir=$2
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home"
case "$cmd" in
start)
  mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  # No DISPLAY and a dead bus address: the daemon must not autolaunch a session bus.
  env -u DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no \
      --load="module-null-sink sink_name=nullout rate=44100" --load="module-native-protocol-unix" \
      >"$dir/pulse.log" 2>&1 &
  echo $! >"$dir/pulse.pid"
  i=0
  until pactl info >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then cat "$dir/pulse.log" >&2; exit 1; fi
    sleep 0.05
  done
  pactl set-default-sink nullout
  # The monitor only runs while something plays: a silent stream keeps its clock going, so a
  # recording starts at once and its sample count follows the wall clock.
  pacat --playback --raw --format=s16le --rate=44100 --channels=2 /dev/zero >"$dir/keep.log" 2>&1 &
  echo $! >"$dir/keep.pid"
  echo "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
  echo "HOME=$HOME"
  ;;
record)
  parec -d nullout.monitor --format=s16le --rate=44100 --channels=2 --latency-msec=10 >"$3" 2>"$dir/parec.log" &
  echo $!
  ;;
*)
  echo "usage: audio.sh start|record DIR [FILE]" >&2
  exit 2
  ;;
esac
