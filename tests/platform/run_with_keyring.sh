#!/bin/sh
# Runs a test program against a real Secret Service: a private D-Bus session
# with gnome-keyring's secrets component and a fresh login keyring, created
# and unlocked with a random throwaway password (with an empty one the daemon
# creates no login keyring, and storing would need an interactive prompt).
# Keyrings and sockets live in a temporary folder that is removed afterwards,
# so the user's own keyring is never touched.
set -eu

if [ "$#" -lt 1 ]; then
    echo "usage: $0 TEST_PROGRAM [ARGS...]" >&2
    exit 2
fi

scratch="$(mktemp -d -t korvel-keyring.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$scratch/data" "$scratch/runtime" "$scratch/home"
chmod 700 "$scratch/runtime"

export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_RUNTIME_DIR="$scratch/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

KORVEL_KEYRING_PASSWORD="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
export KORVEL_KEYRING_PASSWORD

# The daemon ends with the session bus when the test program exits.
dbus-run-session -- sh -c '
    printf "%s" "$KORVEL_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    unset KORVEL_KEYRING_PASSWORD
    # Wait (at most about 5 s) until the Secret Service answers with the login
    # keyring as its default collection.
    i=0
    while [ "$i" -lt 50 ]; do
        if dbus-send --session --print-reply --dest=org.freedesktop.secrets \
               /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
               string:default 2>/dev/null | grep -q "collection/login"; then
            break
        fi
        i=$((i + 1))
        sleep 0.1
    done
    exec "$@"
' korvel-keyring "$@"
