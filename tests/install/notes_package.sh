#!/usr/bin/env bash
# The notes example as a project of its own: installs the library's part of the build into
# a temporary prefix, builds examples/notes against it and makes a client's calls.
#   notes_package.sh BUILD_DIR
set -euo pipefail
build_dir=$1
example=$(cd "$(dirname "$0")/../../examples/notes" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" --component Development >/dev/null
# [standalone]
cmake -S "$example" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DNOTES_BUILD_TESTS=OFF
cmake --build "$work/build"
# [/standalone]
"$example/tests/wire.sh" "$work/build/bin/notes"
