#!/usr/bin/env bash
# shellcheck disable=SC2317,SC2016  # functions run from traps and steps; steps expand in the root
# Proves, on a fresh Debian, what the README promises a new user: makes a
# minimal root of a Debian release (debootstrap --variant=minbase RELEASE,
# from this machine's own Debian mirror, with only the RELEASE,
# RELEASE-updates and RELEASE-security archives), puts the checkout's
# committed HEAD into it, and runs there, as root in a bare environment:
#
#   ./run-sample.sh, ./run-tests.sh, cmake --install, and the installed
#   tools packing a folder's installer signed with a passphrase-protected
#   key (with the root's own osslsigncode), which inspect must call valid;
#   then the Debian package, built there, installed with apt-get, its man
#   pages read and the package purged, leaving no file behind.
#
# Prints each step's exit code and time, and the last lines of a failure.
# Everything runs in a private mount and PID namespace; at the end (also on
# Ctrl-C) every process started in the root is ended by its pid (wineserver
# included), the mounts go with the namespace and the root is removed.
# Takes 7 minutes with 6 processors and a near mirror (far longer with a
# slow one: it fetches every package) and ~7 GB of disk; run it as root.
# Exits with 0 when every step passed.
#
#     scripts/fresh-debian.sh [--release NAME] [--parent DIR] [--cpus N] [--show-output]
#                             [--logs DIR]
#
#   --release NAME  bookworm (Debian 12) or trixie (Debian 13); default: this
#                   machine's own release
#   --parent DIR    where the root's folder is made (default /var/tmp)
#   --cpus N        the root's commands see N processors (so run-tests.sh's
#                   -j is N); default: all of them, as a new user's would
#   --show-output   also print every step's whole output as it runs
#   --logs DIR      keep each step's whole output in DIR
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
release=
parent=/var/tmp
cpus=
show_output=0
keep_logs=
inside=

while (($#)); do
  case $1 in
    --release) release=${2:?--release needs bookworm or trixie}; shift 2 ;;
    --parent) parent=${2:?--parent needs a folder}; shift 2 ;;
    --cpus) cpus=${2:?--cpus needs a number}; shift 2 ;;
    --show-output) show_output=1; shift ;;
    --logs) keep_logs=${2:?--logs needs a folder}; shift 2 ;;
    --inside) inside=${2:?}; shift 2 ;;  # internal: the work folder, in the namespace
    -h | --help) sed -n '3,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-debian: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [[ -z $release ]]; then
  # shellcheck source=/dev/null
  release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
fi
case $release in
  bookworm | trixie) ;;
  *) echo "fresh-debian: --release takes bookworm or trixie${release:+, not $release}" >&2; exit 2 ;;
esac
if [[ -n $cpus && ! $cpus =~ ^[1-9][0-9]*$ ]]; then
  echo "fresh-debian: --cpus takes a whole number, not $cpus" >&2
  exit 2
fi

# The processes whose root directory is the fresh root ($1), or (with
# $2) those in the PID namespace of process $2 but that process itself.
started_processes() {
  local root=$1 init=${2:-} entry pid namespace=
  [[ -n $init ]] && namespace=$(readlink "/proc/$init/ns/pid" 2>/dev/null)
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    if [[ -n $init ]]; then
      [[ $pid != "$init" && -n $namespace &&
         $(readlink "$entry/ns/pid" 2>/dev/null) == "$namespace" ]] && echo "$pid"
    elif [[ $(readlink "$entry/root" 2>/dev/null) == "$root" ]]; then
      echo "$pid"
    fi
  done
  return 0
}

# Ends them by pid: TERM, then KILL what is left after 5 s.
end_started_processes() {
  local pids pid round
  for round in 1 2 3 4 5 6 7 8 9 10; do
    mapfile -t pids < <(started_processes "$@")
    ((${#pids[@]})) || return 0
    if ((round == 1)); then
      for pid in "${pids[@]}"; do
        echo "  ending $pid: $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | cut -c1-90)"
      done
    fi
    for pid in "${pids[@]}"; do
      kill "$( ((round < 6)) && echo -TERM || echo -KILL)" "$pid" 2>/dev/null || true
    done
    sleep 1
  done
}

# The mounts under a folder, deepest first.
mounts_under() {
  awk -v top="$1" '$5 == top || index($5, top "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r
}

########################################################################
# Inside the private namespaces: the steps themselves.
########################################################################
if [[ -n $inside ]]; then
  work=$inside
  root=$work/root
  logs=$work/logs
  mkdir -p "$logs"
  # shellcheck source=/dev/null
  source "$work/settings"
  names=() codes=() times=()
  failed=0

  finish() {
    # A second Ctrl-C must not cut the clean-up short.
    trap - EXIT
    trap '' INT TERM
    echo
    echo "== Ending what was started in the root"
    end_started_processes "$root"
    local mount
    while read -r mount; do umount -l "$mount" 2>/dev/null || true; done < <(mounts_under "$root")
    echo
    echo "== Summary"
    local i
    for i in "${!names[@]}"; do
      printf '  %-14s exit %7s  %5s s\n' "${names[$i]}" "${codes[$i]}" "${times[$i]}"
    done
  }
  trap finish EXIT
  # The step that runs when interrupted, and since when.
  running='' running_since=0
  interrupted() {
    echo
    echo "fresh-debian: interrupted"
    if [[ -n $running ]]; then
      names+=("$running") codes+=(stopped) times+=("$(($(date +%s) - running_since))")
    fi
    failed=1
    exit 130
  }
  trap interrupted INT TERM

  # step NAME COMMAND...: runs it, output to its log, and notes its exit
  # code and time; a failure shows the log's last lines.
  step() {
    local name=$1 started code=0
    shift
    echo
    echo "== $name ($(date -u +%H:%M:%S) UTC): $*"
    started=$(date +%s)
    running=$name running_since=$started
    if ((show_output)); then
      "$@" 2>&1 | tee "$logs/$name.log" || code=${PIPESTATUS[0]}
    else
      "$@" >"$logs/$name.log" 2>&1 || code=$?
    fi
    running=''
    names+=("$name") codes+=("$code") times+=("$(($(date +%s) - started))")
    echo "-- $name: exit $code after ${times[-1]} s"
    if ((code != 0)); then
      failed=1
      if ((!show_output)); then
        echo "-- last lines:"
        tail -n 40 "$logs/$name.log" | sed 's/^/   | /'
      fi
    fi
    return "$code"
  }

  # A command in the root as a new user runs it: root, a bare environment.
  in_root() {
    local limit=()
    [[ -n $cpus ]] && limit=(taskset -c "0-$((cpus - 1))")
    "${limit[@]}" chroot "$root" /usr/bin/env -i --default-signal HOME=/root \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "$1"
  }

  make_root() {
    debootstrap --variant=minbase "$release" "$root" "$mirror"
    cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb $security $release-security main
EOF
    rm -f "$root"/etc/apt/sources.list.d/*
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount --bind /dev "$root/dev"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
    mount -t tmpfs tmpfs "$root/dev/shm"
    cat "$root/etc/apt/sources.list"
  }

  put_checkout() {
    local target=$root/root/stub
    if [[ -f $work/checkout.tar ]]; then
      mkdir -p "$target"
      tar -C "$target" -xf "$work/checkout.tar"
    else
      git clone --quiet --no-checkout "$repo" "$target"
      git -C "$target" checkout --quiet --detach "$head"
      git -C "$target" log -1 --oneline
    fi
  }

  # A function of this script as a step, in a shell of its own, where
  # set -e holds (it does not in a function whose status is tested).
  on_host() { bash -euo pipefail -c "$(declare -f "$1"); $1"; }
  export root work repo head mirror security release

  step debootstrap on_host make_root || exit 1
  step checkout on_host put_checkout || exit 1
  step run-sample in_root 'cd /root/stub && ./run-sample.sh' || true
  step run-tests in_root 'cd /root/stub && ./run-tests.sh' || true
  step versions in_root '
    dpkg-query -W -f="\${db:Status-Abbrev} \${Package} \${Version}\n" | awk "\$1 == \"ii\" &&
      \$2 ~ /^(osslsigncode|7zip|p7zip-full|wine|wine64|clang-[0-9]+|mingw-w64|g\+\+-mingw-w64-x86-64-posix|cmake|python3|openssl|cabextract|gcab)(:amd64)?\$/ { print \$2, \$3 }"
    cache=/root/stub/build/CMakeCache.txt
    grep -E "^(LLVM_BIN|MINGW_GCC_DIR):" "$cache"
    "$(sed -n "s/^LLVM_BIN:PATH=//p" "$cache")/clang" --version | head -n 1
    "$(command -v 7z || command -v 7zz)" | sed -n 2p; osslsigncode --version | head -n 1
    stat -c "%n: %s bytes" /root/stub/build/stub.exe /root/stub/build/sample/sample_setup.exe' || true
  step install in_root 'cd /root/stub && cmake --install build --prefix /opt/tarvel' || true
  step sign-folder in_root '
    set -euo pipefail
    rm -rf /root/signing && mkdir -p /root/signing/product/docs && cd /root/signing
    echo "a small product" >product/readme.txt
    head -c 100000 /dev/urandom >product/docs/data.bin
    # A throwaway test certificate whose key is protected by a passphrase.
    umask 077
    echo "fresh root passphrase" >pass.txt
    openssl req -x509 -newkey rsa:2048 -keyout signer.key -out signer.pem -days 365 \
      -subj "/CN=Fresh Root Test Signer" -passout file:pass.txt 2>/dev/null
    grep -q "ENCRYPTED PRIVATE KEY" signer.key
    /opt/tarvel/bin/tarvel-pack -o installer.exe --archive-from product \
      --setup /root/stub/build/sample/sample_setup.exe \
      --sign-cert signer.pem --sign-key signer.key --sign-pass-file pass.txt
    ls -l installer.exe' || true
  step inspect in_root '
    set -euo pipefail
    cd /root/signing
    /opt/tarvel/bin/tarvel-inspect installer.exe
    /opt/tarvel/bin/tarvel-inspect installer.exe --json | python3 -c "
import json, sys
record = json.load(sys.stdin)
status = record[\"signature\"][\"status\"]
print(\"signature:\", status)
sys.exit(0 if status == \"valid\" else 1)"' || true
  step debian-package in_root '
    set -euo pipefail
    cd /root/stub/build
    rm -f tarvel-release_*.deb
    cpack -G DEB >/dev/null
    ls tarvel-release_*.deb
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq man-db >/dev/null
    apt-get install -y -qq ./tarvel-release_*.deb >/dev/null
    dpkg-query -W -f="\${Package} \${Version}: \${Depends}\n" tarvel-release
    cd /tmp
    tarvel-pack --help | head -n 3
    for tool in pack cab sign inspect; do
      man -P cat "tarvel-$tool" | grep -q "tarvel-$tool"
    done
    man -P cat tarvel-pack | head -n 12
    listed=$(dpkg-query -L tarvel-release)
    apt-get purge -y -qq tarvel-release >/dev/null
    left=0
    while read -r path; do
      if [[ -e $path && ! -d $path ]]; then echo "left behind: $path"; left=1; fi
    done <<<"$listed"
    [[ ! -e /usr/lib/tarvel-release ]] || { echo "left behind: /usr/lib/tarvel-release"; left=1; }
    exit "$left"' || true
  exit "$failed"
fi

########################################################################
# Outside: set up, start the namespaces, clean up.
########################################################################
if (($(id -u) != 0)); then
  echo "fresh-debian: run as root (debootstrap, chroot and the namespaces need it)" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null; then
  echo "Installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq debootstrap \
    >/dev/null
fi

# This machine's own Debian mirror and security mirror: the sites apt
# itself reads from its sources (one-line and deb822 alike, whatever suites
# they name) whose archives say they are Debian's (Label: Debian, and
# Debian-Security), so a mirror serving any release will do.
debian_site() {
  apt-get indextargets --format '$(LABEL) $(REPO_URI)' 2>/dev/null |
    awk -v label="$1" '$1 == label { print $2; exit }'
}
if [[ -z $(debian_site Debian) ]]; then
  # The labels come from the archives' Release files: none fetched yet.
  apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null 2>&1 || true
fi
mirror=$(debian_site Debian)
security=$(debian_site Debian-Security)
if [[ -z $mirror ]]; then
  echo "fresh-debian: no Debian mirror among this machine's apt sources (apt-get indextargets)" >&2
  exit 1
fi
: "${security:=http://security.debian.org/debian-security}"

mkdir -p "$parent"
work=$(mktemp -d "$(cd "$parent" && pwd)/fresh-debian.XXXXXX")
cleanup() {
  trap - EXIT
  trap '' INT TERM
  # The namespaces are gone once the inside has ended: their mounts with
  # them. Anything still running from the root is ended here too.
  if [[ -n $inside_pid ]] && kill -0 "$inside_pid" 2>/dev/null; then
    # Interrupted: the inside stops after the step that runs (TERM waits for
    # it), which ends once every process started in the namespace has.
    kill -TERM "$inside_pid" 2>/dev/null || true
    echo
    echo "== Ending what was started"
    end_started_processes "$work/root" "$inside_pid"
    for _ in $(seq 600); do
      kill -0 "$inside_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$inside_pid" 2>/dev/null || true
  fi
  if [[ -n $namespace_pid ]]; then wait "$namespace_pid" 2>/dev/null || true; fi
  end_started_processes "$work/root"
  if [[ -n $(mounts_under "$work") ]]; then
    echo "fresh-debian: mounts are left under $work; not removing it" >&2
    return
  fi
  if [[ -n $keep_logs && -d $work/logs ]]; then
    mkdir -p "$keep_logs"
    cp "$work"/logs/*.log "$keep_logs"/ 2>/dev/null || true
  fi
  rm -rf --one-file-system "$work"
  echo "Removed $work"
}
inside_pid=''
namespace_pid=''
trap cleanup EXIT
trap 'exit 130' INT TERM

head=
if command -v git >/dev/null && git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
  head=$(git -C "$repo" rev-parse HEAD)
  echo "Checkout: $repo at $(git -C "$repo" log -1 --format='%h %s' | cut -c1-100)"
  if [[ -n $(git -C "$repo" status --porcelain --untracked-files=no) ]]; then
    echo "  (uncommitted changes are not taken: the root gets the committed HEAD)"
  fi
else
  # No git: the checkout's files, without git data, build trees or caches.
  echo "Checkout: $repo (no git: its files are copied)"
  excludes=(--exclude=.git --exclude=__pycache__ --exclude='*.pyc' --exclude=./build
            --exclude='./build-*')
  while read -r cache; do
    excludes+=("--exclude=./$(dirname "$cache")")
  done < <(cd "$repo" && find . -name CMakeCache.txt -not -path ./build/\*)
  tar -C "$repo" "${excludes[@]}" -cf "$work/checkout.tar" .
fi
echo "Release:  $release"
echo "Mirror:   $mirror (security: $security)"
echo "Root:     $work/root"
printf 'repo=%q\nhead=%q\nrelease=%q\nmirror=%q\nsecurity=%q\ncpus=%q\nshow_output=%q\n' \
  "$repo" "$head" "$release" "$mirror" "$security" "$cpus" "$show_output" >"$work/settings"

# In the background, so that a trapped signal reaches this script at once
# while it waits. (Not with job control: a background process group that
# touches the terminal, as apt does, is stopped.) Ctrl-C reaches everything
# in the foreground group; what runs in the root has its signals' usual
# actions back (env --default-signal), since a test that interrupts a tool
# needs them.
unshare --mount --propagation private --pid --fork --mount-proc "$0" --inside "$work" &
namespace_pid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do
  read -r inside_pid _ <"/proc/$namespace_pid/task/$namespace_pid/children" 2>/dev/null || true
  [[ -n $inside_pid ]] && break
  sleep 0.2
done
status=0
wait "$namespace_pid" || status=$?
inside_pid=''
namespace_pid=''
echo
echo "fresh-debian: $( ((status == 0)) && echo "every step passed" || echo "failed (exit $status)")"
exit "$status"
