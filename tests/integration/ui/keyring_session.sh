#!/bin/sh
# Runs a command in a private D-Bus session with a fresh, unlocked gnome-keyring and a fresh
# home directory (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR), all removed after.
#   keyring_session.sh COMMAND [ARG...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home"
export XDG_CONFIG_HOME="$home/.config"
export XDG_DATA_HOME="$home/.local/share"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# The keyring's password is a throwaway: the keyring lives and dies with this session.
dbus-run-session -- sh -c '
  printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring-session "$@"
