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
# The keyring's password is a throwaway: the keyring lives and dies with this session. The
# daemon is ended here, also when the bus would outlive it.
dbus-run-session -- sh -c '
  printf throwaway | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then echo "keyring_session.sh: no keyring" >&2; exit 1; fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$status"' keyring-session "$@"
