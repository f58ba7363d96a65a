#!/usr/bin/env bash
# A Debian 12 machine booted by systemd-nspawn with the product's .deb installed, for the tests
# that only a real systemd shows (unit start, stop, restart, crash restart, upgrade).
#
#   systemd_container.sh up DEB [--before-boot] [--veth NETNS ADDRESS]
#       Makes a throwaway copy of the cached tree, installs DEB into it (--before-boot: with
#       dpkg before the first boot, as an image builder does; otherwise into the running
#       system, as on a desktop), boots it with a private network and waits until systemd says
#       running or degraded. Prints the run's directory (WORK) as its last line.
#       --veth: the container's network is one veth, "host0" inside; its other end, "ve-tarnwick",
#       lies in the network namespace NETNS (a path such as /proc/PID/ns/net, the caller's own
#       namespace), up and with ADDRESS (CIDR) before the container's PID 1 starts, at every
#       boot. Nothing configures host0 inside.
#   systemd_container.sh reboot WORK   reboots the container (systemctl reboot inside, then
#       boots the same tree again, as systemd-nspawn@.service does) and waits as `up` does
#   systemd_container.sh run WORK COMMAND...   runs COMMAND inside, as root; its status
#   systemd_container.sh down WORK             powers it off, kills what is left, removes WORK
#   systemd_container.sh tree DEB              only makes the cached tree ready for DEB
#
# Exit status 77, with the reason on standard error, when this machine cannot boot such a
# container (not root, no systemd-nspawn, no tree and no way to make one, no PID 1 appears).
#
# The tree is made once with debootstrap from Debian's mirror and kept outside the source tree
# ($TARNWICK_CONTAINER_CACHE, default /var/cache/tarnwick-tests): bookworm/ is never booted, only
# copied. Whatever the package depends on is installed into it beforehand, because the booted
# copy has no network. Copies live in runs/ below it; one whose owner has gone is removed by the
# next `up`.
#
# Nothing outlives the test program that called `up` (its owner: $TARNWICK_CONTAINER_OWNER, else
# the caller): a watcher in a session of its own, without the test's marks so that the test's
# guard leaves it to finish, powers the container off and removes the copy once the owner has
# gone, however it ended. This is needed because nspawn's own death does not end the container
# (its PID 1 lives on, reparented); only PID 1's death ends everything inside.
set -uo pipefail

cache=${TARNWICK_CONTAINER_CACHE:-/var/cache/tarnwick-tests}
pristine=$cache/bookworm
mirror=${TARNWICK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# systemd as PID 1 and what the tests look at; python3-minimal speaks to the pipe as a client;
# libpam-systemd gives a log-in its logind session.
base_packages=systemd,dbus,systemd-sysv,nftables,iproute2,openvpn,procps
tool_packages="python3-minimal libpam-systemd"
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

say() { echo "systemd_container.sh: $*" >&2; }
skip() {
  say "SKIP: $*"
  exit 77
}

prerequisites() {
  [[ $(id -u) -eq 0 ]] || skip "needs root to boot a container"
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is missing (package systemd-container)"
  command -v nsenter >/dev/null || skip "nsenter is missing (package util-linux)"
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is missing"
}

# Cgroups nspawn makes below its caller's own (--keep-unit): "supervisor" for itself and
# "payload" for the container, on the systemd (v1) and unified (v2) hierarchies.
nspawn_cgroups() {
  local v1 v2 dir sub
  v1=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
  v2=$(sed -n 's/^0:://p' /proc/self/cgroup)
  for dir in "/sys/fs/cgroup/systemd${v1%/}" "/sys/fs/cgroup/unified${v2%/}" "/sys/fs/cgroup${v2%/}"; do
    for sub in payload supervisor; do echo "$dir/$sub"; done
  done
}
# Those of them that do not exist yet; given to remove_cgroups once nspawn has ended.
new_cgroups() {
  local dir
  for dir in $(nspawn_cgroups); do [[ -e $dir ]] || echo "$dir"; done
}
remove_cgroups() {
  local dir
  for dir in "$@"; do
    [[ -d $dir ]] && find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  return 0
}

# One nspawn call that is not a boot: a command in the tree, with the host's network (apt) or
# without (dpkg).
in_tree() {
  local dir=$1 created status
  shift
  created=$(new_cgroups)
  systemd-nspawn -q -D "$dir" --register=no --keep-unit --link-journal=no \
    --setenv=DEBIAN_FRONTEND=noninteractive --setenv=PATH="$path" "$@"
  status=$?
  remove_cgroups $created
  return $status
}

# The cached tree with DEB's dependencies installed. Returns holding the exclusive lock (fd
# $lock); copies downgrade it to a shared one.
ensure_tree() {
  local deb=$1 depends stamp
  mkdir -p "$cache" || skip "cannot create $cache"
  exec {lock}>"$cache/lock"
  flock -x "$lock"
  if [[ ! -f $pristine/.tarnwick-tree ]]; then
    command -v debootstrap >/dev/null || skip "no cached tree in $pristine and no debootstrap"
    rm -rf "$pristine" "$pristine.new"
    say "making the Debian 12 tree in $pristine (once; takes minutes)"
    local started=$SECONDS
    if ! debootstrap --variant=minbase --include="$base_packages" bookworm "$pristine.new" \
      "$mirror" >"$cache/debootstrap.log" 2>&1; then
      tail -n 20 "$cache/debootstrap.log" >&2
      rm -rf "$pristine.new"
      skip "debootstrap failed (mirror $mirror unreachable?); see $cache/debootstrap.log"
    fi
    touch "$pristine.new/.tarnwick-tree"
    mv "$pristine.new" "$pristine"
    say "tree made in $((SECONDS - started)) s"
  fi
  depends="$(dpkg-deb -f "$deb" Depends), $(echo "$tool_packages" | sed 's/ /, /g')"
  # One line per dependency list already satisfied: the plain and the sanitizer builds'
  # packages differ, and neither should undo the other's.
  stamp=$pristine/.tarnwick-depends
  if ! grep -qxF -- "$depends" "$stamp" 2>/dev/null; then
    say "installing into the tree what the package needs: $depends"
    if ! in_tree "$pristine" sh -c 'apt-get update -qq && apt-get satisfy -y -qq \
        --no-install-recommends "$1" && apt-get clean' sh "$depends" >"$cache/depends.log" 2>&1; then
      tail -n 20 "$cache/depends.log" >&2
      skip "cannot install the package's dependencies into the tree; see $cache/depends.log"
    fi
    echo "$depends" >>"$stamp"
  fi
}

alive() { [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null; }

# Runs whose test has gone without its watcher finishing the job are ended and removed.
sweep_runs() {
  local run
  for run in "$cache"/runs/*/; do
    [[ -d $run ]] || continue
    alive "$(cat "$run/owner.pid" 2>/dev/null)" || down "${run%/}"
  done
}

# PID 1 of the container as the host sees it: the child of nspawn that is pid 1 in its own
# pid namespace.
leader_of() {
  local nspawn=$1 child
  for child in $(pgrep -P "$nspawn"); do
    if grep -qE '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$child/status" 2>/dev/null; then
      echo "$child"
      return 0
    fi
  done
  return 1
}

# Runs a command inside the booted container, as root, in all of its namespaces; the test
# program's guard mark goes along.
run_inside() {
  local work=$1 leader
  shift
  leader=$(cat "$work/leader.pid" 2>/dev/null) || {
    say "no container in $work"
    return 125
  }
  local keep=()
  while IFS= read -r line; do keep+=("$line"); done < <(env | grep '^TARNWICK_TEST_')
  nsenter -t "$leader" -m -u -i -n -p -- /usr/bin/env -i PATH="$path" LANG=C.UTF-8 \
    SYSTEMD_PAGER=cat SYSTEMD_COLORS=0 DEBIAN_FRONTEND=noninteractive HOME=/root \
    "${keep[@]}" "$@"
}

# The watcher: ends the run once its owner has gone.
watch() {
  local work=$1 owner=$2
  trap '' INT HUP TERM QUIT
  while [[ -d $work ]]; do
    if ! alive "$owner"; then
      down "$work"
      return
    fi
    sleep 0.5
  done
}

# The container's PID 1 outlives nspawn when nspawn is killed; the pid still names it while
# it is the init of a pid namespace.
container_init_alive() {
  alive "$1" && grep -qE '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$1/status" 2>/dev/null
}

down() {
  local work=$1 nspawn leader tenths
  [[ -d $work ]] || return 0
  nspawn=$(cat "$work/nspawn.pid" 2>/dev/null)
  leader=$(cat "$work/leader.pid" 2>/dev/null)
  gone() { ! alive "$nspawn" && ! container_init_alive "$leader"; }
  if ! gone; then
    # SIGRTMIN+3 asks systemd for a clean power-off; nspawn ends when PID 1 has.
    container_init_alive "$leader" && kill -s RTMIN+3 "$leader" 2>/dev/null
    for ((tenths = 300; tenths > 0; tenths--)); do
      gone && break
      sleep 0.1
    done
    if ! gone; then
      say "the container did not power off within 30 s; killing it"
      # PID 1's death ends every process in its namespace.
      container_init_alive "$leader" && kill -KILL "$leader" 2>/dev/null
      alive "$nspawn" && kill -KILL "$nspawn" 2>/dev/null
      for ((tenths = 100; tenths > 0; tenths--)); do
        gone && break
        sleep 0.1
      done
    fi
  fi
  gone && remove_cgroups $(cat "$work/cgroups" 2>/dev/null)
  end_network "$work"
  rm -rf --one-file-system "$work"
}

# The network of --veth, made anew for each boot as the kernel's state is after a reboot: a
# network namespace for the container (held by a process of its own, recorded in WORK, until
# the container has ended) and the veth pair between it and NETNS.
end_network() {
  local work=$1 holder
  holder=$(cat "$work/veth.holder" 2>/dev/null) || return 0
  if alive "$holder" && [[ $(cat "/proc/$holder/comm" 2>/dev/null) == sleep ]]; then
    kill -KILL "$holder" 2>/dev/null
  fi
  rm -f "$work/veth.holder"
}
make_network() {
  local work=$1 netns address holder tenths
  netns=$(cat "$work/veth.netns") address=$(cat "$work/veth.address")
  end_network "$work"
  unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
  holder=$!
  echo "$holder" >"$work/veth.holder"
  own_netns() { [[ $(readlink "/proc/$holder/ns/net") != $(readlink /proc/self/ns/net) ]]; }
  for ((tenths = 100; tenths > 0; tenths--)); do
    own_netns && break
    sleep 0.1
  done
  # Never a veth end into the machine's own network.
  own_netns || return 1
  # The pair of the boot before goes with its namespace, a moment after the holder's end.
  for ((tenths = 100; tenths > 0; tenths--)); do
    nsenter --net="$netns" ip link show ve-tarnwick >/dev/null 2>&1 || break
    sleep 0.1
  done
  nsenter --net="$netns" ip link add ve-tarnwick type veth peer name host0 netns "$holder" &&
    nsenter --net="$netns" ip addr add "$address" dev ve-tarnwick &&
    nsenter --net="$netns" ip link set ve-tarnwick up
}

# Boots the tree in WORK and waits until systemd says running or degraded. Its status, or
# exits 77 where this machine cannot boot it.
boot() {
  local work=$1 nspawn leader state tenths
  local network=(--private-network)
  if [[ -f $work/veth.netns ]]; then
    make_network "$work" || {
      down "$work"
      say "cannot make the veth in $(cat "$work/veth.netns")"
      return 1
    }
    # nspawn keeps CAP_NET_ADMIN only for a network of its own making; this one is as private.
    network=(--network-namespace-path="/proc/$(cat "$work/veth.holder")/ns/net"
      --capability=CAP_NET_ADMIN)
  fi
  new_cgroups >"$work/cgroups"
  systemd-nspawn -q -D "$work/root" --register=no --keep-unit --link-journal=no \
    "${network[@]}" --boot --console=read-only </dev/null >>"$work/console.log" 2>&1 &
  nspawn=$!
  echo "$nspawn" >"$work/nspawn.pid"
  for ((tenths = 300; tenths > 0; tenths--)); do
    leader=$(leader_of "$nspawn") && break
    alive "$nspawn" || break
    sleep 0.1
  done
  if [[ -z ${leader:-} ]]; then
    tail -n 20 "$work/console.log" >&2
    down "$work"
    skip "systemd-nspawn could not start the container's PID 1 on this machine"
  fi
  echo "$leader" >"$work/leader.pid"
  # systemctl answers "offline" until PID 1's manager listens; --wait then waits out the boot.
  local deadline=$((SECONDS + 180))
  state=
  while ((SECONDS < deadline)) && alive "$nspawn"; do
    state=$(timeout 120 "$0" run "$work" systemctl is-system-running --wait 2>/dev/null)
    [[ -n $state && $state != offline ]] && break
    sleep 0.2
  done
  if [[ $state != running && $state != degraded ]]; then
    tail -n 40 "$work/console.log" >&2
    # PID 1 giving up (cgroups, mounts) is this machine's limit; a boot that hangs is a fault.
    local ended=0
    alive "$nspawn" || ended=1
    down "$work"
    ((ended)) && skip "systemd did not boot in the container on this machine"
    say "the container did not finish booting (state '${state:-none}')"
    return 1
  fi
  [[ $state == degraded ]] && run_inside "$work" systemctl --failed --no-legend >&2
  say "systemd is $state"
  return 0
}

# systemd in a container ends its PID 1 for a reboot (nspawn exits with 133); the same tree is
# then booted again, as systemd-nspawn@.service restarts it.
reboot_container() {
  local work=$1 nspawn leader tenths started=$SECONDS
  [[ -d $work ]] || {
    say "no container in $work"
    return 125
  }
  nspawn=$(cat "$work/nspawn.pid") leader=$(cat "$work/leader.pid")
  run_inside "$work" systemctl reboot >/dev/null 2>&1
  for ((tenths = 600; tenths > 0; tenths--)); do
    ! alive "$nspawn" && ! container_init_alive "$leader" && break
    sleep 0.1
  done
  if alive "$nspawn" || container_init_alive "$leader"; then
    tail -n 20 "$work/console.log" >&2
    say "the container did not end for its reboot within 60 s"
    return 1
  fi
  # shellcheck disable=SC2046 # one cgroup a line
  remove_cgroups $(cat "$work/cgroups" 2>/dev/null)
  boot "$work" || return $?
  say "rebooted after $((SECONDS - started)) s"
}

up() {
  local deb=$1 when="" veth=() work started=$SECONDS
  local owner=${TARNWICK_CONTAINER_OWNER:-$PPID}
  shift
  while [[ $# -gt 0 ]]; do
    case $1 in
      --before-boot) when=--before-boot ;;
      --veth)
        [[ $# -ge 3 ]] || exit 2
        veth=("$2" "$3")
        shift 2
        ;;
      *) exit 2 ;;
    esac
    shift
  done
  [[ -f $deb ]] || {
    say "no package at $deb"
    exit 2
  }
  prerequisites
  ensure_tree "$deb"
  # Under the exclusive lock, so no sweep sees a run before its owner is written.
  mkdir -p "$cache/runs"
  sweep_runs
  work=$(mktemp -d "$cache/runs/run.XXXXXX")
  echo "$owner" >"$work/owner.pid"
  flock -s "$lock"
  local unmark=()
  for name in $(compgen -e | grep '^TARNWICK_TEST_'); do unmark+=(-u "$name"); done
  setsid env "${unmark[@]}" "$0" watch "$work" "$owner" </dev/null >/dev/null 2>&1 &
  # Whatever goes wrong from here, the copy and any container go with it.
  trap 'down "$work"; exit 1' INT TERM HUP
  cp -a --reflink=auto "$pristine" "$work/root" || {
    down "$work"
    say "copying the tree failed"
    exit 1
  }
  flock -u "$lock"
  cp "$deb" "$work/root/root/tarnwick.deb"
  if [[ ${#veth[@]} -eq 2 ]]; then
    echo "${veth[0]}" >"$work/veth.netns"
    echo "${veth[1]}" >"$work/veth.address"
  fi
  say "copy ready after $((SECONDS - started)) s"

  if [[ $when == --before-boot ]]; then
    if ! in_tree "$work/root" --private-network dpkg -i /root/tarnwick.deb >"$work/dpkg.log" 2>&1; then
      cat "$work/dpkg.log" >&2
      down "$work"
      say "dpkg -i failed before the first boot"
      exit 1
    fi
  fi

  boot "$work" || exit $?
  say "booted after $((SECONDS - started)) s"

  if [[ $when != --before-boot ]]; then
    if ! run_inside "$work" dpkg -i /root/tarnwick.deb >"$work/dpkg.log" 2>&1; then
      cat "$work/dpkg.log" >&2
      down "$work"
      say "dpkg -i failed in the running container"
      exit 1
    fi
    say "package installed after $((SECONDS - started)) s"
  fi
  trap - INT TERM HUP
  echo "$work"
}

main() {
  case "${1:-}" in
    up)
      shift
      [[ $# -ge 1 ]] || exit 2
      up "$@"
      ;;
    reboot)
      [[ $# -eq 2 ]] || exit 2
      reboot_container "$2"
      ;;
    run)
      shift
      [[ $# -ge 2 ]] || exit 2
      run_inside "$@"
      ;;
    down)
      [[ $# -eq 2 ]] || exit 2
      down "$2"
      ;;
    watch)
      [[ $# -eq 3 ]] || exit 2
      watch "$2" "$3"
      ;;
    tree)
      [[ $# -eq 2 ]] || exit 2
      prerequisites
      ensure_tree "$2"
      ;;
    *)
      echo "usage: systemd_container.sh up DEB [--before-boot] [--veth NETNS ADDRESS] |" \
        "reboot WORK | run WORK COMMAND... | down WORK | tree DEB" >&2
      exit 2
      ;;
  esac
}

# On one line, read whole before it runs: a watcher runs for minutes, and bash would read an
# edited file on from its old place.
main "$@"; exit $?
