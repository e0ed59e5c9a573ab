#!/usr/bin/env bash
# Installs the library's part of the build (the Development component alone) into a
# temporary prefix, then configures, builds and runs a separate project against it with
# find_package(restdesk CONFIG REQUIRED).
#   install_package.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$1
version=$2
consumer_source=$(cd "$(dirname "$0")/consumer" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}

prefix=$work/prefix
# [install]
cmake --install "$build_dir" --prefix "$prefix" --component Development
# [/install]
package_dir=$(dirname "$(find "$prefix" -name restdeskConfig.cmake)")
[ -f "$package_dir/restdeskConfigVersion.cmake" ] || fail "no version file in $package_dir"
for header in hosting/HTTPWebBridge.h web/WebModule.h server/ServerClass.h proxy/ProxyGenerator.h; do
  [ -f "$prefix/include/restdesk/$header" ] || fail "header $header not installed"
done
if grep -rqiE 'qt6|Qt::' "$package_dir"; then
  fail "the package refers to Qt"
fi
[ ! -e "$prefix/lib/restdesk/restdesk" ] || fail "the Development component holds the program"
# The restdesk program's module, methods and pages are its own, not the library's.
[ -f "$prefix/share/restdesk/data/js/ServerFunctionExecutor.js" ] || fail "no executor in the data"
[ ! -e "$prefix/share/restdesk/data/templates/ReverseString.html" ] ||
  fail "the package's data holds the restdesk program's home page"
if find "$prefix/include" -name 'Unit2.h' -o -name 'ServerMethodsUnit1.h' | grep -q .; then
  fail "the package holds the restdesk program's module or methods"
fi

configure() {
  # [configure]
  cmake -S "$consumer_source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" "$@"
  # [/configure]
}
configure -DWANTED_VERSION="$version" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring against the package"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "building against the package"; }

expected="restdesk $version
{\"result\":[\"ABC\"]}
{\"error\":\"TServerMethods1.ReverseString method not found in the server method list\"}"
output=$("$work/build/consumer")
[ "$output" = "$expected" ] || fail "consumer printed: $output"
proxy=$work/build/js/serverfunctions.js
[ -f "$proxy" ] || fail "the consumer's build wrote no proxy"
[ ! "$proxy" -ot "$work/build/consumer" ] || fail "the consumer's proxy is older than it"
grep -q 'function TServerMethods1(connectionInfo)' "$proxy" || fail "the proxy lacks TServerMethods1"
# Exactly the consumer's own methods.
grep -q 'this.Shout = function' "$proxy" || fail "the proxy lacks Shout"
! grep -qE 'EchoString|ReverseString' "$proxy" || fail "the proxy lists the restdesk program's methods"

# A version the package does not satisfy is refused at configure time.
if configure -DWANTED_VERSION=99.0 >"$work/configure.log" 2>&1; then
  fail "find_package accepted version 99.0"
fi
grep -q "restdesk" "$work/configure.log" || { cat "$work/configure.log"; fail "no reason given"; }
echo "consumer built against restdesk $version and answered"
