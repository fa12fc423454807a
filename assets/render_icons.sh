#!/bin/sh
# Renders the PNG icons from their SVG sources in icons-src/ (rsvg-convert, package librsvg2-bin).
#   render_icons.sh           writes icons/*.png
#   render_icons.sh --check   renders into a scratch folder and fails when a committed PNG differs
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/icons"
if [ "${1:-}" = "--check" ]; then
  out=$(mktemp -d /tmp/zentrill-icons-XXXXXX)
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"
for svg in "$here"/icons-src/*.svg; do
  name=$(basename "$svg" .svg)
  rsvg-convert --format=png --output="$out/$name.png" "$svg"
done
if [ "${1:-}" = "--check" ]; then
  for png in "$out"/*.png; do
    if ! cmp -s "$png" "$here/icons/$(basename "$png")"; then
      echo "icons/$(basename "$png") is not what icons-src/$(basename "$png" .png).svg renders to; run assets/render_icons.sh" >&2
      exit 1
    fi
  done
fi
