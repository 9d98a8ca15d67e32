#!/usr/bin/env bash
# The Debian package on this machine, as root: builds it (scripts/package,
# with the test extension allowed), installs it with dpkg -i, checks the
# installed host (ping and Version as an ordinary user, from its own folder as
# a browser starts it; its log lines arrive in /var/log/quorvane), lets
# headless Chromium reach it through the system-wide manifest alone
# (tests/package/installed_host_test.cpp), then purges it and checks that
# nothing it made is left.
#
#   tests/package/package_test.sh TEST_BUILD   (a build folder holding tests/qv_browser_tests)
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

TEST_BUILD="$(cd "${1:?usage: package_test.sh TEST_BUILD}" && pwd)"
if [ "$(uname -s)" != Linux ]; then
  echo "package test: Linux only (the macOS installer needs a Mac)"
  exit 0
fi
# Any trace of the package in dpkg's database (installed, half-installed, or
# its configuration files kept).
known() {
  local status
  status="$(dpkg-query -W -f='${Status}' quorvane 2>/dev/null)" || return 1
  [ -n "$status" ] && [[ "$status" != *not-installed ]]
}
if known; then
  echo "package test: quorvane is installed on this machine; the test installs and purges its own" >&2
  exit 1
fi

BUILD="$ROOT/build/package-test"
OUT="$BUILD/out"
HOST=/usr/lib/quorvane/quorvane
LOG_DIR=/var/log/quorvane
LOG="$LOG_DIR/kestrane-scale-log.txt"
MANIFEST=com.kestrane.quorvane.json
MANIFEST_DIRS=(/etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
               /etc/opt/edge/native-messaging-hosts)
# The browser suite's test extension (tests/browser/extension; its key fixes the id).
TEST_ORIGIN="chrome-extension://ndkfkkebdloopehnjcibbcpkdkpcnpng/"
WORK="$(mktemp -d)"
chmod 0755 "$WORK"
purge() { as_root timeout 300 dpkg --purge quorvane >"$WORK/purge.out" 2>&1; }
SERVER=""
trap 'if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null; fi; if known; then purge || cat "$WORK/purge.out"; fi; rm -rf "$WORK"' EXIT
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

echo "package test: building the package"
timeout 3600 bash "$ROOT/scripts/package" --release-check --build "$BUILD" --out "$OUT" \
  -DQUORVANE_ALLOWED_ORIGIN="$TEST_ORIGIN" >"$WORK/package.out" 2>&1 ||
  { cat "$WORK/package.out"; fail "scripts/package"; }
DEB="$(ls "$OUT"/quorvane_*_"$(dpkg --print-architecture)".deb)"

# What exists before: after the purge, everything the package made must be
# gone, except what was there already (a folder of another package, say).
CANDIDATES=(/usr/lib/quorvane /usr/share/doc/quorvane /etc/logrotate.d/quorvane "$LOG_DIR" /etc/opt/chrome
            /etc/opt/edge /etc/chromium)
for d in "${MANIFEST_DIRS[@]}"; do CANDIDATES+=("$d" "$d/$MANIFEST"); done
: >"$WORK/before"
for p in "${CANDIDATES[@]}"; do [ -e "$p" ] && echo "$p" >>"$WORK/before"; done

echo "package test: installing $(basename "$DEB")"
as_root timeout 300 dpkg -i "$DEB" >"$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; fail "dpkg -i"; }

# Every browser's manifest is the host's own identity, naming the installed path.
for d in "${MANIFEST_DIRS[@]}"; do
  [ -f "$d/$MANIFEST" ] || fail "no $d/$MANIFEST"
  cmp -s "$d/$MANIFEST" "${MANIFEST_DIRS[0]}/$MANIFEST" || fail "$d/$MANIFEST differs from Google Chrome's"
done
python3 - "${MANIFEST_DIRS[0]}/$MANIFEST" "$HOST" "$TEST_ORIGIN" <<'PY' || fail "the manifest"
import json, sys
m = json.load(open(sys.argv[1]))
assert list(m) == ["name", "description", "path", "type", "allowed_origins"], m
assert m["name"] == "com.kestrane.quorvane" and m["path"] == sys.argv[2] and m["type"] == "stdio", m
assert sys.argv[3] in m["allowed_origins"], m
PY
[ "$(stat -c '%a %U' "$LOG_DIR")" = "755 root" ] || fail "$LOG_DIR is $(stat -c '%a %U' "$LOG_DIR")"
[ "$(stat -c '%a %U' "$LOG")" = "666 root" ] || fail "$LOG is $(stat -c '%a %U' "$LOG")"
[ "$(readlink /usr/lib/quorvane/kestrane-scale-log.txt)" = "$LOG" ] || fail "no log link in /usr/lib/quorvane"
grep -qF "msg=\"Installed: ${MANIFEST_DIRS[0]}/$MANIFEST\"" "$LOG" ||
  fail "the registration's log line is not in $LOG: $(cat "$LOG")"

# The installed host as an ordinary user's browser starts it: in its folder,
# as that user. quorvane-send (the package's, then the build's) frames the request.
install -m 0755 "$BUILD/quorvane-send" "$WORK/quorvane-send"
as_nobody() {
  (cd /usr/lib/quorvane && timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@")
}
LINES_BEFORE="$(wc -l <"$LOG")"
# The package's own quorvane-send finds the host beside it.
PING="$(as_nobody /usr/lib/quorvane/quorvane-send '{"command":"ping"}' 2>"$WORK/ping.err")" ||
  fail "ping: $PING $(cat "$WORK/ping.err")"
[ "$PING" = $'{"command":"ping","responseData":"pong"}\nexit status: 0' ] || fail "ping answered: $PING"
VERSION="$(as_nobody "$WORK/quorvane-send" --host "$HOST" '{"command":"Version"}' 2>"$WORK/version.err")" ||
  fail "Version: $VERSION $(cat "$WORK/version.err")"
python3 - "$VERSION" "${MANIFEST_DIRS[0]}/$MANIFEST" <<'PY' || fail "Version answered: $VERSION"
import json, sys
reply, status = sys.argv[1].split("\n")
assert status == "exit status: 0", status
reply = json.loads(reply)
assert reply["command"] == "Version" and "error" not in reply, reply
assert reply["responseData"] == json.load(open(sys.argv[2])), reply
PY
# Nothing went to standard error (the host could open its log), and both
# launches' lines are in the log.
if [ -s "$WORK/ping.err" ] || [ -s "$WORK/version.err" ]; then
  fail "the host wrote to standard error: $(cat "$WORK/ping.err" "$WORK/version.err")"
fi
NEW="$(tail -n +"$((LINES_BEFORE + 1))" "$LOG")"
for command in ping Version; do
  grep -q "msg=\"Parsing Command\" command=$command" <<<"$NEW" ||
    fail "the host's log lines did not arrive in $LOG: $NEW"
done
echo "package test: the installed host answers ping and Version as an ordinary user and logs to $LOG"

# A capture by the installed host, a release build (its large blocks come
# from a heap set aside on large pages), of a 1080p photo from a local web
# server: the reply is the one the test build's host gives (built with the
# sanitizers' allocator, which never sets such a heap aside), byte for byte,
# and carries a re-encoding under 200 KB.
mkdir -p "$WORK/www" "$WORK/sanitized"
"$TEST_BUILD/jpeg-sample" 1920 1080 >"$WORK/www/photo.jpg" || fail "jpeg-sample"
python3 - "$WORK/www" "$WORK/port" >"$WORK/server.log" 2>&1 <<'PY' &
import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[2] + ".part", "w") as f:
    f.write(str(server.server_port))
os.rename(sys.argv[2] + ".part", sys.argv[2])
server.serve_forever()
PY
SERVER=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
[ -s "$WORK/port" ] || fail "the web server did not start: $(cat "$WORK/server.log")"
CAPTURE="{\"command\":\"CaptureImage\",\"requestData\":{\"url\":\"http://127.0.0.1:$(cat "$WORK/port")/photo.jpg\",\"name\":\"desk\"}}"
as_nobody "$WORK/quorvane-send" --host "$HOST" "$CAPTURE" >"$WORK/capture.installed" 2>"$WORK/capture.err" ||
  fail "CaptureImage: $(head -c 300 "$WORK/capture.installed") $(cat "$WORK/capture.err")"
(cd "$WORK/sanitized" && timeout 120 "$TEST_BUILD/quorvane-send" --host "$TEST_BUILD/quorvane" "$CAPTURE") \
  >"$WORK/capture.sanitized" 2>"$WORK/capture.sanitized.err" ||
  fail "CaptureImage by the test build's host: $(cat "$WORK/capture.sanitized.err")"
kill "$SERVER" 2>/dev/null
SERVER=""
cmp -s "$WORK/capture.installed" "$WORK/capture.sanitized" ||
  fail "the installed host's capture differs from the test build's: $(head -c 300 "$WORK/capture.installed")"
python3 - "$WORK/capture.installed" "$WORK/www/photo.jpg" <<'PY' || fail "CaptureImage answered: $(head -c 300 "$WORK/capture.installed")"
import base64, json, os, sys
reply, status = open(sys.argv[1]).read().rstrip("\n").split("\n")
assert status == "exit status: 0", status
reply = json.loads(reply)
assert reply["command"] == "CaptureImage" and "error" not in reply, reply
image = base64.b64decode(reply["responseData"]["imageData"])
assert image[:2] == b"\xff\xd8" and image[-2:] == b"\xff\xd9", image[:4]
assert len(image) < 200 * 1024 < os.path.getsize(sys.argv[2]), (len(image), os.path.getsize(sys.argv[2]))
PY
echo "package test: the installed host re-encodes a camera's photo as the test build's host does"

# Chromium, with a fresh profile, reaches the installed host through the
# system-wide manifest alone.
BROWSER_TESTS="$TEST_BUILD/tests/qv_browser_tests"
[ -x "$BROWSER_TESTS" ] || fail "no $BROWSER_TESTS (build the tests first)"
QV_INSTALLED_HOST="$HOST" timeout 300 unshare --net -- bash -c 'ip link set lo up && exec "$@"' browser \
  "$BROWSER_TESTS" --gtest_filter='InstalledHost.*' >"$WORK/browser.out" 2>&1 ||
  { cat "$WORK/browser.out"; fail "Chromium and the installed host"; }
if ! grep -q '^\[  PASSED  \] 1 test' "$WORK/browser.out" || grep -q '^\[  SKIPPED \]' "$WORK/browser.out"; then
  cat "$WORK/browser.out"
  fail "the browser test did not run"
fi
echo "package test: Chromium reaches the installed host through ${MANIFEST_DIRS[1]}"

# Purge: nothing the package installed or made is left.
dpkg-query -L quorvane >"$WORK/owned"
purge || { cat "$WORK/purge.out"; fail "dpkg --purge"; }
LEFT=()
while IFS= read -r p; do
  case "$p" in /. | /usr | /usr/lib | /usr/share | /usr/share/doc | /etc | /etc/logrotate.d) continue ;; esac
  [ -e "$p" ] || [ -L "$p" ] || continue
  grep -qxF "$p" "$WORK/before" || LEFT+=("$p")
done < <(cat "$WORK/owned"; printf '%s\n' "${CANDIDATES[@]}")
[ "${#LEFT[@]}" -eq 0 ] || fail "left after dpkg --purge: ${LEFT[*]}"
echo "package test: installed, used and purged; nothing left"
