#!/bin/sh
# Every manual page renders without a single warning from the formatter, and
# `cmake --install` puts each of them in section 1 of the manual.
#   man_pages.sh SOURCE_DIR BUILD_DIR WORK_DIR
# Exits 77 (skipped) when groff is not installed.
set -eu
src=$1
build=$2
work=$3

command -v groff >/dev/null 2>&1 || { echo "groff not installed"; exit 77; }

pages=$(ls "$src"/man/*.1)
[ -n "$pages" ] || { echo "no manual pages in $src/man"; exit 1; }
for page in $pages; do
  # -ww: every warning; -z: format, print nothing.
  warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "$page: groff failed: $warnings"; exit 1; }
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"
    exit 1
  fi
done

rm -rf "$work"
cmake --install "$build" --prefix "$work" >/dev/null
for page in $pages; do
  name=$(basename "$page")
  [ -f "$work/share/man/man1/$name" ] || { echo "$name was not installed"; exit 1; }
  cmp -s "$page" "$work/share/man/man1/$name" || { echo "$name installed changed"; exit 1; }
done
rm -rf "$work"
echo ok
