#!/usr/bin/env bash
# Runs a test as the plain user "soundcheck", the way people run the program. Only root can
# do that; anyone else is a plain user already and runs the test directly (skipped here).
# usage: as_unprivileged_user.sh PYTHON TEST_SCRIPT PROGRAM
set -euo pipefail
user=soundcheck
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: not root, the plain test already runs unprivileged"; exit 77
fi
if ! id "$user" > /dev/null 2>&1; then
  echo "skipped: no user '$user' (CI creates it: useradd --create-home $user)"; exit 77
fi
python=$1 script=$2 program=$3
# The build may sit where the user cannot read (under /root): run from a copy.
work=$(mktemp -d /tmp/soundcheck-as-user.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$(dirname "$script")"/*.py "$program" "$work"/
chmod -R a+rX "$work"
cd "$work"
exec runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$(getent passwd "$user" | cut -d: -f6)" \
  "$python" "$work/$(basename "$script")" "$work/$(basename "$program")"
