#!/usr/bin/env bash
# The example calculator as a project of its own: installs the library's part of the build
# into a temporary prefix, configures and builds examples/calculator against it, starts the
# program it built and makes the calls of a client.
#   calculator_package.sh BUILD_DIR
set -euo pipefail
build_dir=$1
example=$(cd "$(dirname "$0")/../../examples/calculator" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" --component Development >/dev/null
# [standalone]
cmake -S "$example" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCALCULATOR_BUILD_TESTS=OFF
cmake --build "$work/build"
# [/standalone]
"$example/tests/wire.sh" "$work/build/bin/calculator"
# The runner's command line and /docs, from the installed library and its data.
"$example/tests/command_line.sh" "$work/build/bin/calculator"
