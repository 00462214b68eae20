#!/bin/sh
# Runs a test program on a private D-Bus session bus with an empty desktop:
# home, data and runtime folders in a temporary folder (removed afterwards),
# no display, and no application data beyond it, so nothing the test asks
# for can start a real program of this machine.
set -eu

if [ "$#" -lt 1 ]; then
    echo "usage: $0 TEST_PROGRAM [ARGS...]" >&2
    exit 2
fi

scratch="$(mktemp -d -t korvel-session.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/runtime"
chmod 700 "$scratch/runtime"

export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_DATA_DIRS="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CONFIG_DIRS="$scratch/config"
export XDG_RUNTIME_DIR="$scratch/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP

dbus-run-session -- "$@"
