#!/bin/sh
# Runs a command inside a private D-Bus session with a fresh, unlocked gnome-keyring, so no test
# touches the user's real keyring. Usage: with-keyring.sh CMD [ARGS...]
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/brevlo-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/runtime"
# As root dbus-daemon prints "Failed to set fd limit": harmless.
dbus-run-session -- sh -c 'echo -n test-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$@"' sh "$@"
