#!/bin/sh
# Runs a test program against a private Secret Service: its own D-Bus session and a
# gnome-keyring-daemon whose "login" collection is unlocked with a test password.
# Usage: with-keyring.sh <program> [arguments...]
set -eu

for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null 2>&1 || { echo "with-keyring.sh: $tool is missing" >&2; exit 1; }
done

# The daemon keeps its keyrings under HOME: give it a throw-away one.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -p "$root/home/.local/share" "$root/home/.config" "$root/home/.cache" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_DATA_HOME="$root/home/.local/share" XDG_CONFIG_HOME="$root/home/.config"
export XDG_CACHE_HOME="$root/home/.cache" XDG_RUNTIME_DIR="$root/runtime"
# QtKeychain picks its backend from the desktop name; none means the Secret Service.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session -- sh -c '
    # --unlock creates the "login" collection (the default one) with this password.
    printf %s testpw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh "$@" || status=$?
exit "$status"
