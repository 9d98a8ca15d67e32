#!/bin/sh
# Removes quorvane from this Mac: every browser manifest the installer wrote,
# the host's folder and the installer's receipt (and the shared log of
# earlier installers, should it be left). Each user's own log,
# ~/Library/Logs/Quorvane, is that user's to remove.
#   sudo "/Library/Application Support/Kestrane/Quorvane/uninstall.sh"
set -e

HOST_DIR="/Library/Application Support/Kestrane/Quorvane"
MANIFEST=com.kestrane.quorvane.json
OLD_LOG_DIR="/Library/Logs/Quorvane"

if [ "$(id -u)" -ne 0 ]; then
  echo "run it as an administrator: sudo \"$0\"" >&2
  exit 1
fi

# The host removes its own registration first (Google Chrome's folder).
if [ -x "$HOST_DIR/quorvane" ]; then
  (cd "$HOST_DIR" && env -u HOME ./quorvane -u all) >/dev/null 2>&1 || true
fi
while IFS= read -r dir; do
  rm -f "$dir/$MANIFEST"
  rmdir "$dir" 2>/dev/null || true
done <<DIRS
/Library/Google/Chrome/NativeMessagingHosts
/Library/Application Support/Chromium/NativeMessagingHosts
/Library/Microsoft/Edge/NativeMessagingHosts
DIRS

rm -rf "$HOST_DIR" "$OLD_LOG_DIR"
rmdir "/Library/Application Support/Kestrane" 2>/dev/null || true
pkgutil --forget com.kestrane.quorvane >/dev/null 2>&1 || true
echo "quorvane removed"
