#!/usr/bin/env bash
# The directory part of the Windows stage (run by scripts/test-wine.sh in an initialised
# WINEPREFIX): the Windows directory client (wldap32) reads the Linux test directory, slapd with
# the identity fixture (build/test-bin/directory_fixture), through directory_probe.exe.
#
# Usage: scripts/wine-directory-stage.sh WINE_LOADER
#
# The directory holds 600 users more than the fixture and answers at most 500 entries to a
# search that is not paged (as an Active Directory server answers at most 1000): all 600 come
# back only page by page. slapd offers no negotiate (Kerberos) bind, so the client falls back
# as it does against such a server: anonymously, or with a simple bind of the configured
# account, which it sends only over TLS or to a loopback server.
set -euo pipefail
cd "$(dirname "$0")/.."
wine=$1
fixture=$PWD/build/test-bin/directory_fixture
probe=$PWD/build-win64/test-bin/directory_probe.exe
work=$(mktemp -d /tmp/kiv-wine-directory.XXXXXX)
fixture_pid=""

cleanup() {
  exec 5>&- 2>/dev/null || true
  [ -z "$fixture_pid" ] || wait "$fixture_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "wine directory stage FAILED: $*" >&2
  exit 1
}

# probe ARGS...: directory_probe.exe's output (without CRs) against the fixture.
probe() {
  KIV_DIRECTORY_URI=$uri timeout 120 "$wine" "$probe" "$@" | tr -d '\r'
}

mkfifo "$work/fixture.in"
"$fixture" --users 600 --sizelimit 'size.soft=500 size.hard=unlimited size.prtotal=unlimited' \
  <"$work/fixture.in" >"$work/fixture.out" 2>&1 &
fixture_pid=$!
exec 5>"$work/fixture.in"
deadline=$((SECONDS + 60))
until grep -q '^uri=' "$work/fixture.out"; do
  if ! kill -0 "$fixture_pid" 2>/dev/null; then
    rc=0
    wait "$fixture_pid" || rc=$?
    fixture_pid=""
    if [ "$rc" = 77 ]; then
      echo "wine directory stage skipped: slapd is not installed"
      exit 0
    fi
    fail "the test directory did not start: $(cat "$work/fixture.out")"
  fi
  ((SECONDS < deadline)) || fail "the test directory did not start in time"
  sleep 0.2
done
uri=$(sed -n 's/^uri=//p' "$work/fixture.out")
corp='dc=corp,dc=example,dc=com'

echo "== anonymous: rootDSE, a paged search of 600 users"
out=$(probe "$corp" '(&(objectCategory=person)(sAMAccountName=user*))') || fail "$out"
grep -qx 'open ok' <<<"$out" || fail "$out"
grep -qx "rootdse defaultNamingContext=$corp" <<<"$out" || fail "$out"
grep -qx 'entries=600' <<<"$out" || fail "the paged search did not return all 600 users: $out"

echo "== a user's binary objectSid"
out=$(probe "$corp" '(sAMAccountName=alice)') || fail "$out"
grep -qx 'entries=1' <<<"$out" || fail "$out"
grep -qx "dn=cn=alice,cn=Users,$corp" <<<"$out" || fail "$out"
grep -qx 'objectSid bytes=28' <<<"$out" || fail "alice's objectSid did not come back whole: $out"

echo "== the configured account (simple bind to a loopback server)"
binder="cn=binder,cn=Users,$corp"
out=$(probe --user "$binder" --password binder-secret "$corp" '(sAMAccountName=carol)') ||
  fail "$out"
grep -qx 'entries=1' <<<"$out" || fail "$out"
if out=$(probe --user "$binder" --password wrong "$corp" '(sAMAccountName=carol)'); then
  fail "a wrong password was taken: $out"
fi
grep -q '^open failed: \[49\]' <<<"$out" || fail "a wrong password: $out"

echo "wine directory stage: passed"
