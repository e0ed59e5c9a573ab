#!/usr/bin/env bash
# The package's maintainer scripts run as dpkg runs them, on a system tree of their own
# (DPKG_ROOT, which deb-systemd-helper honours): an install leaves the service disabled; an
# upgrade keeps it enabled when it was; removal masks it; purge forgets the enablement and
# deletes the logs, so an install after a purge comes up disabled again.
#   maintainer_scripts.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
command -v deb-systemd-helper >/dev/null || { echo "no deb-systemd-helper; skipped"; exit 77; }
[ ! -d /run/systemd/system ] || { echo "systemd runs here: the scripts would reach it; skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
export DPKG_ROOT=$work/root
# As dpkg sets them for the scripts it runs.
export DPKG_MAINTSCRIPT_PACKAGE=restdesk DPKG_MAINTSCRIPT_NAME=postinst
mkdir -p "$DPKG_ROOT/usr/lib/systemd/system" "$DPKG_ROOT/lib/systemd/system" "$DPKG_ROOT/etc"
cp "$source_dir/packaging/restdesk.service" "$DPKG_ROOT/lib/systemd/system/"
cp "$source_dir/packaging/restdesk.service" "$DPKG_ROOT/usr/lib/systemd/system/"
run() { sh "$source_dir/packaging/$1" "${@:2}"; }
wants=$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/restdesk.service
mask=$DPKG_ROOT/etc/systemd/system/restdesk.service
enabled() { [ -L "$wants" ]; }

run postinst configure ""
! enabled || fail "a first install enabled the service"
deb-systemd-helper enable restdesk.service # the administrator enables it
enabled || fail "enable made no link"

run postinst configure 0.1.0
enabled || fail "an upgrade disabled the service"

mkdir -p "$DPKG_ROOT/var/log/private/restdesk"
echo line >"$DPKG_ROOT/var/log/private/restdesk/access.log"
ln -s private/restdesk "$DPKG_ROOT/var/log/restdesk"
run prerm remove
run postrm remove
[ -L "$mask" ] && [ "$(readlink "$mask")" = /dev/null ] || fail "removal left the unit unmasked"

run postrm purge
! enabled || fail "purge left $wants"
[ ! -e "$mask" ] && [ ! -L "$mask" ] || fail "purge left the mask"
[ ! -e "$DPKG_ROOT/var/log/private/restdesk" ] && [ ! -L "$DPKG_ROOT/var/log/restdesk" ] ||
  fail "purge left the logs"
! ls "$DPKG_ROOT/var/lib/systemd/deb-systemd-helper-enabled/"*restdesk* >/dev/null 2>&1 ||
  fail "purge left deb-systemd-helper's state: $(ls -R "$DPKG_ROOT/var/lib/systemd")"

run postinst configure ""
! enabled || fail "an install after a purge enabled the service"
[ ! -L "$mask" ] || fail "an install after a purge left the service masked"

# Removed but not purged, then installed again: the administrator's choice comes back.
deb-systemd-helper enable restdesk.service
run prerm remove
run postrm remove
run postinst configure 0.1.0
enabled || fail "an install after a removal lost the enablement"
echo "maintainer scripts checked"
