#!/bin/sh
# copy-with-bom.sh SOURCE TARGET: copies a UTF-8 text file with a byte-order mark first.
set -e
printf '\357\273\277' > "$2.new"
cat "$1" >> "$2.new"
mv "$2.new" "$2"
