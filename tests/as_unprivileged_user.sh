#!/usr/bin/env bash
# Runs a test as an unprivileged user, the way people run the program: the `nobody` uid,
# which every Debian machine has, with a private HOME and TMPDIR made here and removed
# whatever happens. Root switches to it; anyone else runs this as root of a user namespace
# of their own (userns.py), where nobody is one of their subordinate ids, and skips where
# they cannot make one (the plain test runs unprivileged already).
# usage: as_unprivileged_user.sh PYTHON TEST_SCRIPT PROGRAM
set -euo pipefail
python=$1 script=$2 program=$3
if [[ $(id -u) -ne 0 ]]; then
  tests=$(dirname "$script")
  if reason=$(PYTHONPATH=$tests "$python" -c 'import sys, userns; print(userns.reason() or "")' 2>&1 </dev/null) &&
     [[ -z $reason ]] && [[ -z ${SOUNDCHECK_IN_USERNS:-} ]]; then
    SOUNDCHECK_IN_USERNS=1 exec "$python" "$tests/userns.py" -- "$0" "$@"
  fi
  echo "skipped: not root and no user namespace (${reason:-none}): the plain test already runs unprivileged"
  exit 77
fi
# The build may sit where nobody cannot read (under /root): run from a copy, in a folder
# that also holds the user's HOME and temporary files, so one removal takes everything.
# The shell stays to remove it (an exec would replace it, and its EXIT trap with it).
work=$(mktemp -d /tmp/soundcheck-as-user.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir "$work/home" "$work/tmp"
cp "$(dirname "$script")"/*.py "$program" "$work"/
chmod -R a+rX "$work"
chown nobody:nogroup "$work/home" "$work/tmp"
cd "$work"
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin HOME="$work/home" TMPDIR="$work/tmp" \
  "$python" "$work/$(basename "$script")" "$work/$(basename "$program")" || status=$?
exit $status
