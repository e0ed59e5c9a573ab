#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing restdesk need, and the
# browser test driver and the API test tools from npm.
# Idempotent: returns at once when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  # The configuration file of --headless (TOML).
  libtomlplusplus-dev
  qt6-base-dev fonts-dejavu-core xdg-utils
  curl
  # Password hashes of --users (yescrypt, bcrypt).
  libcrypt-dev
  # HTTPS listeners; the openssl program makes the tests' certificates and probes them.
  libssl-dev openssl
  # The notes example's database, with its full-text index (examples/notes).
  libsqlite3-dev
  # The Debian package (tests/package): CPack's dependency list, lintian, the unit checks.
  file lintian systemd
  # Several instances behind HAProxy (tests/deploy).
  haproxy python3
  # Strict HTTP client for the service test.
  python3-h11
  # The metrics test scrapes with Prometheus.
  prometheus
)
# The browser tests (tests/browser) need Chromium and Node.js; RESTDESK_WITH_BROWSER=0 leaves
# them out and those tests then report themselves skipped.
with_browser=${RESTDESK_WITH_BROWSER:-1}
if [ "$with_browser" = 1 ]; then
  packages+=(chromium)
  # A Node.js from elsewhere brings its own npm and conflicts with Debian's npm package.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi
# Load generator and the peer server the load benchmarks compare with.
if [ "${RESTDESK_WITH_BENCH:-0}" = 1 ]; then
  packages+=(wrk nginx-light)
fi
if [ "${RESTDESK_WITH_FUZZ:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The documentation page's browser files (swagger-ui-dist), pinned by their lock file; the
# build copies them beside the program. No install scripts: the package needs none.
docs_ui="$(dirname "$0")/../third_party/swagger-ui"
if [ ! -f "$docs_ui/node_modules/swagger-ui-dist/package.json" ] ||
  [ "$docs_ui/package-lock.json" -nt "$docs_ui/node_modules/.package-lock.json" ]; then
  echo "install-deps: installing the documentation page's files (npm ci)"
  (cd "$docs_ui" && npm ci --ignore-scripts --no-audit --no-fund)
fi

# The browser driver, pinned by tests/browser/package-lock.json. Its own browser download is
# switched off: the tests use Debian's Chromium.
if [ "$with_browser" = 1 ]; then
  browser_tests="$(dirname "$0")/../tests/browser"
  if [ ! -f "$browser_tests/node_modules/playwright-core/package.json" ] ||
    [ "$browser_tests/package-lock.json" -nt "$browser_tests/node_modules/.package-lock.json" ]; then
    echo "install-deps: installing the browser test driver (npm ci)"
    (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  fi
  # The API description's checks (tests/api): the OpenAPI linter, openapi-typescript, tsc and
  # a JSON Schema validator, pinned by their lock file.
  api_tests="$(dirname "$0")/../tests/api"
  if [ ! -f "$api_tests/node_modules/typescript/package.json" ] ||
    [ "$api_tests/package-lock.json" -nt "$api_tests/node_modules/.package-lock.json" ]; then
    echo "install-deps: installing the API test tools (npm ci)"
    (cd "$api_tests" && npm ci --no-audit --no-fund)
  fi
fi
