#!/usr/bin/env bash
# The Debian package on this machine, as root: builds it (scripts/package,
# with the test extension allowed), installs it with dpkg -i, checks the
# installed host (ping and Version as two ordinary users, from its own folder
# as a browser starts it; each user's log lines arrive in that user's own
# folder, which no other user can read), lets headless Chromium reach it
# through the system-wide manifest alone
# (tests/package/installed_host_test.cpp), then purges it and checks that
# nothing it made is left. The shared log of earlier packages, put in place
# before the install, is gone once it is configured. The package is built as a company would for many
# desks (scripts/package-fleet): with a key pair of the test's own, the
# signed CRX, update.xml and the policies are made and checked, and a managed
# Chromium with no extension flag installs the extension from a loopback
# server, reaches the installed host, reports a blocked host, and updates.
#
#   tests/package/package_test.sh TEST_BUILD   (a build folder holding tests/qv_browser_tests)
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

TEST_BUILD="$(cd "${1:?usage: package_test.sh TEST_BUILD}" && pwd)"
# The macOS installer as device management runs it: silent (checked on paper).
python3 "$ROOT/tests/package/macos_silent_install_check.py" "$ROOT/packaging/macos"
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
OLD_LOG_DIR=/var/log/quorvane
MANIFEST=com.kestrane.quorvane.json
MANIFEST_DIRS=(/etc/opt/chrome/native-messaging-hosts /etc/chromium/native-messaging-hosts
               /etc/opt/edge/native-messaging-hosts)
# The browser suite's test extension (tests/browser/extension; its key fixes the id).
TEST_ORIGIN="chrome-extension://ndkfkkebdloopehnjcibbcpkdkpcnpng/"
WORK="$(mktemp -d)"
chmod 0755 "$WORK"
purge() { as_root timeout 300 dpkg --purge quorvane >"$WORK/purge.out" 2>&1; }
SERVER=""
MADE_OLD_LOG=""
trap 'if [ -n "$SERVER" ]; then kill "$SERVER" 2>/dev/null; fi; if known; then purge || cat "$WORK/purge.out"; fi; if [ -n "$MADE_OLD_LOG" ]; then rm -rf "$OLD_LOG_DIR"; fi; rm -rf "$WORK"' EXIT
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

# The extension's key pair for deploying to many desks: the test's own, made
# once and kept in the build folder (the host allows its id).
FLEET_KEY="$BUILD/fleet-test-key.pem"
if [ ! -s "$FLEET_KEY" ]; then
  mkdir -p "$BUILD"
  (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$FLEET_KEY.part" 2>/dev/null)
  mv "$FLEET_KEY.part" "$FLEET_KEY"
fi
FLEET_PUBLIC="$(openssl pkey -in "$FLEET_KEY" -pubout -outform DER | openssl base64 -A)"
# Served inside the browser test's own network namespace: the port is free there.
FLEET_URL="http://127.0.0.1:8471/quorvane/"
export QUORVANE_EXTENSION_PRIVATE_KEY="$FLEET_KEY" QUORVANE_UPDATE_URL="$FLEET_URL"

echo "package test: building the package"
timeout 3600 bash "$ROOT/scripts/package" --release-check --build "$BUILD" --out "$OUT" \
  -DQUORVANE_ALLOWED_ORIGIN="$TEST_ORIGIN" -DQUORVANE_EXTENSION_KEY="$FLEET_PUBLIC" \
  -DQUORVANE_WEB_ORIGINS="http://127.0.0.1/*" >"$WORK/package.out" 2>&1 ||
  { cat "$WORK/package.out"; fail "scripts/package"; }
DEB="$(ls "$OUT"/quorvane_*_"$(dpkg --print-architecture)".deb)"

# What exists before: after the purge, everything the package made must be
# gone, except what was there already (a folder of another package, say).
# Root's own log folder: the package's scripts run the host as root, and
# must not leave a log of root's.
ROOT_HOME="$(getent passwd root | cut -d: -f6)"
CANDIDATES=(/usr/lib/quorvane /usr/share/doc/quorvane /etc/logrotate.d/quorvane "$OLD_LOG_DIR" /etc/opt/chrome
            /etc/opt/edge /etc/chromium "$ROOT_HOME/.local/state/quorvane")
for d in "${MANIFEST_DIRS[@]}"; do CANDIDATES+=("$d" "$d/$MANIFEST"); done
: >"$WORK/before"
for p in "${CANDIDATES[@]}"; do [ -e "$p" ] && echo "$p" >>"$WORK/before"; done

# The shared log an earlier package left, with a line one user could read
# and another forge.
[ ! -e "$OLD_LOG_DIR" ] || fail "$OLD_LOG_DIR is there before the install"
MADE_OLD_LOG=1
mkdir -p "$OLD_LOG_DIR"
echo 'msg="Final Printer Uri: http://printer/ipp/print?apikey=TOPSECRET"' >"$OLD_LOG_DIR/kestrane-scale-log.txt"
chmod 0666 "$OLD_LOG_DIR/kestrane-scale-log.txt"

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
[ ! -e "$OLD_LOG_DIR" ] || fail "the shared log of earlier packages is still there: $(ls -la "$OLD_LOG_DIR")"
[ ! -e /etc/logrotate.d/quorvane ] || fail "/etc/logrotate.d/quorvane is installed"
if [ -e /usr/lib/quorvane/kestrane-scale-log.txt ] || [ -L /usr/lib/quorvane/kestrane-scale-log.txt ]; then
  fail "a log in /usr/lib/quorvane"
fi

# The installed host as an ordinary user's browser starts it: in its folder,
# as that user, with that user's home. quorvane-send (the package's, which
# finds the host beside it, then the build's) frames the request. Two users:
# nobody, whose log goes to ~/.local/state, and daemon, who has
# XDG_STATE_HOME set.
install -m 0755 "$BUILD/quorvane-send" "$WORK/quorvane-send"
declare -A USER_UID=([nobody]=65534 [daemon]=1)
declare -A USER_LOG_DIR=([nobody]="$WORK/home-nobody/.local/state/quorvane"
                         [daemon]="$WORK/home-daemon/state/quorvane")
as_user() {  # USER COMMAND...
  local user="$1" id="${USER_UID[$1]}"
  shift
  local env=(HOME="$WORK/home-$user")
  [ "$user" = daemon ] && env+=(XDG_STATE_HOME="$WORK/home-daemon/state")
  (cd /usr/lib/quorvane && timeout 30 setpriv --reuid="$id" --regid="$id" --clear-groups -- \
     env -u XDG_STATE_HOME "${env[@]}" "$@")
}
for user in nobody daemon; do
  install -d -m 0755 -o "${USER_UID[$user]}" -g "${USER_UID[$user]}" "$WORK/home-$user"
  if [ "$user" = daemon ]; then install -d -m 0700 -o 1 -g 1 "$WORK/home-daemon/state"; fi
  PING="$(as_user "$user" /usr/lib/quorvane/quorvane-send '{"command":"ping"}' 2>"$WORK/ping.err")" ||
    fail "ping as $user: $PING $(cat "$WORK/ping.err")"
  [ "$PING" = $'{"command":"ping","responseData":"pong"}\nexit status: 0' ] || fail "ping as $user answered: $PING"
  VERSION="$(as_user "$user" "$WORK/quorvane-send" --host "$HOST" '{"command":"Version"}' 2>"$WORK/version.err")" ||
    fail "Version as $user: $VERSION $(cat "$WORK/version.err")"
  python3 - "$VERSION" "${MANIFEST_DIRS[0]}/$MANIFEST" <<'PY' || fail "Version as $user answered: $VERSION"
import json, sys
reply, status = sys.argv[1].split("\n")
assert status == "exit status: 0", status
reply = json.loads(reply)
assert reply["command"] == "Version" and "error" not in reply, reply
assert reply["responseData"] == json.load(open(sys.argv[2])), reply
PY
  # Nothing went to standard error (the host could open its log), and both
  # launches' lines are in the user's own log, in a folder only the user
  # can enter.
  if [ -s "$WORK/ping.err" ] || [ -s "$WORK/version.err" ]; then
    fail "the host as $user wrote to standard error: $(cat "$WORK/ping.err" "$WORK/version.err")"
  fi
  dir="${USER_LOG_DIR[$user]}"
  log="$dir/kestrane-scale-log.txt"
  [ "$(stat -c '%a %u' "$dir" 2>&1)" = "700 ${USER_UID[$user]}" ] || fail "$dir is $(stat -c '%a %u' "$dir" 2>&1)"
  [ "$(stat -c '%a %u %h' "$log" 2>&1)" = "600 ${USER_UID[$user]} 1" ] ||
    fail "$log is $(stat -c '%a %u %h' "$log" 2>&1)"
  for command in ping Version; do
    grep -q "msg=\"Parsing Command\" command=$command" "$log" ||
      fail "the host's log lines did not arrive in $log: $(cat "$log")"
  done
done
# Neither user can read, or write into, the other's log.
if as_user daemon cat "${USER_LOG_DIR[nobody]}/kestrane-scale-log.txt" >/dev/null 2>&1 ||
   as_user nobody sh -c ": >>\"\$1\"" sh "${USER_LOG_DIR[daemon]}/kestrane-scale-log.txt" 2>/dev/null; then
  fail "one user reached another's log"
fi
echo "package test: the installed host answers ping and Version as two ordinary users, each logging in a private folder of its own"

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
as_user nobody "$WORK/quorvane-send" --host "$HOST" "$CAPTURE" >"$WORK/capture.installed" 2>"$WORK/capture.err" ||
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
mkdir -m 0700 "$WORK/root-state"
QV_INSTALLED_HOST="$HOST" XDG_STATE_HOME="$WORK/root-state" timeout 300 unshare --net -- bash -c 'ip link set lo up && exec "$@"' browser \
  "$BROWSER_TESTS" --gtest_filter='InstalledHost.ChromiumReachesItThroughTheSystemWideManifest' \
  >"$WORK/browser.out" 2>&1 ||
  { cat "$WORK/browser.out"; fail "Chromium and the installed host"; }
if ! grep -q '^\[  PASSED  \] 1 test' "$WORK/browser.out" || grep -q '^\[  SKIPPED \]' "$WORK/browser.out"; then
  cat "$WORK/browser.out"
  fail "the browser test did not run"
fi
echo "package test: Chromium reaches the installed host through ${MANIFEST_DIRS[1]}"

# Many desks: the CRX, update.xml and the policies agree with each other and
# with the installed host, which allows the CRX's id.
bash "$ROOT/scripts/package-fleet" --check "$OUT" --host-manifest "${MANIFEST_DIRS[1]}/$MANIFEST" ||
  fail "the CRX, update.xml and policies"
# Refused: a private key whose public half is not the build's key; and the
# check notices files that do not agree (a policy naming another id, an
# update manifest offering another version).
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/other-key.pem" 2>/dev/null
if QUORVANE_EXTENSION_PRIVATE_KEY="$WORK/other-key.pem" bash "$ROOT/scripts/package-fleet" \
     --extension "$BUILD/extension" --out "$WORK/refused" >"$WORK/refused.out" 2>&1 ||
   ! grep -q "is not the key the extension and the host were built with (QUORVANE_EXTENSION_KEY)" "$WORK/refused.out" ||
   [ -e "$WORK/refused" ]; then
  cat "$WORK/refused.out"
  fail "package-fleet took a private key that is not the build's"
fi
for edit in 's/[a-p]\{32\};/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;/ policies/quorvane.json' \
            "s/version=\"[^\"]*\"/version=\"9.9\"/ update.xml"; do
  rm -rf "$WORK/tampered"
  cp -R "$OUT" "$WORK/tampered"
  sed -i "${edit% *}" "$WORK/tampered/${edit##* }"
  ! cmp -s "$OUT/${edit##* }" "$WORK/tampered/${edit##* }" || fail "the edit '$edit' changed nothing"
  if bash "$ROOT/scripts/package-fleet" --check "$WORK/tampered" >"$WORK/tampered.out" 2>&1; then
    fail "package-fleet --check passed a changed ${edit##* }"
  fi
done
# What the server offers first, and a newer version for the update.
FLEET="$WORK/fleet"
mkdir -p "$FLEET/www/quorvane" "$FLEET/next"
cp "$OUT"/quorvane-extension-*.crx "$OUT/update.xml" "$FLEET/www/quorvane/"
cp -R "$BUILD/extension" "$FLEET/extension-next"
python3 - "$FLEET/extension-next/manifest.json" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1]))
manifest["version"] += ".1"
json.dump(manifest, open(sys.argv[1], "w"), indent=2)
PY
bash "$ROOT/scripts/package-fleet" --extension "$FLEET/extension-next" --out "$FLEET/next-out" \
  >"$WORK/fleet-next.out" 2>&1 || { cat "$WORK/fleet-next.out"; fail "packing the newer extension"; }
cp "$FLEET/next-out"/quorvane-extension-*.crx "$FLEET/next-out/update.xml" "$FLEET/next/"
# Chromium's folder in /etc as the browser test's private mount namespace
# sees it: the package's manifest, and a managed-policy folder of its own.
mkdir -p "$FLEET/etc-chromium"
cp -a /etc/chromium/. "$FLEET/etc-chromium/"
rm -rf "$FLEET/etc-chromium/policies"
mkdir -p "$FLEET/etc-chromium/policies/managed"
QV_INSTALLED_HOST="$HOST" XDG_STATE_HOME="$WORK/root-state" QV_FLEET_WWW="$FLEET/www" QV_FLEET_NEXT="$FLEET/next" \
  QV_FLEET_POLICY="$OUT/policies/quorvane.json" QV_POLICY_DIR=/etc/chromium/policies/managed \
  QV_FLEET_VERSION="$(dpkg-query -W -f='${Version}' quorvane)" \
  timeout 600 unshare --net --mount -- bash -c 'ip link set lo up && mount --bind "$0" /etc/chromium && exec "$@"' \
  "$FLEET/etc-chromium" "$BROWSER_TESTS" --gtest_filter='InstalledHost.ManagedBrowser*' >"$WORK/fleet.out" 2>&1 ||
  { cat "$WORK/fleet.out"; fail "the managed browser and the installed host"; }
if ! grep -q '^\[  PASSED  \] 1 test' "$WORK/fleet.out" || grep -q '^\[  SKIPPED \]' "$WORK/fleet.out"; then
  cat "$WORK/fleet.out"
  fail "the managed-browser test did not run"
fi
[ ! -e /etc/chromium/policies/managed/quorvane.json ] || fail "the policy reached the machine's own /etc/chromium"
echo "package test: a managed Chromium installs the extension by policy alone, reaches the installed host," \
  "reports a blocked host, and updates from the company's server"

# Purge: nothing the package installed or made is left.
dpkg-query -L quorvane >"$WORK/owned"
purge || { cat "$WORK/purge.out"; fail "dpkg --purge"; }
LEFT=()
while IFS= read -r p; do
  case "$p" in /. | /usr | /usr/lib | /usr/share | /usr/share/doc | /usr/share/lintian | /usr/share/lintian/overrides | /etc | /etc/logrotate.d) continue ;; esac
  [ -e "$p" ] || [ -L "$p" ] || continue
  grep -qxF "$p" "$WORK/before" || LEFT+=("$p")
done < <(cat "$WORK/owned"; printf '%s\n' "${CANDIDATES[@]}")
[ "${#LEFT[@]}" -eq 0 ] || fail "left after dpkg --purge: ${LEFT[*]}"
echo "package test: installed, used and purged; nothing left"
