#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is
# missing; quick when everything is there already. The names hold on
# Debian 12 and 13: LLVM's are those of the version the build uses, and
# 7-Zip is either package that ships it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

PACKAGES=(
  mingw-w64 g++-mingw-w64-x86-64-posix
  wine wine64
  googletest
  gcab cabextract nsis osslsigncode openssl icoutils
  python3-asn1crypto python3-cryptography
  softhsm2 libengine-pkcs11-openssl opensc faketime
  cmake ninja-build python3 python3-asn1crypto python3-cryptography dosfstools util-linux strace
  zlib1g-dev libmspack-dev libarchive-tools wimtools xz-utils time
  pyflakes3 shellcheck help2man dpkg-dev file debian-archive-keyring
)
# Either of these is enough; the first is installed when neither is.
SEVEN_ZIP_PACKAGES=(7zip p7zip-full)

installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true) == "install ok installed" ]]
}

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
updated=0
update_once() {
  ((updated)) || "${sudo_cmd[@]}" apt-get update -qq
  updated=1
}

# The LLVM folder the build uses: the build tree's LLVM_BIN, or what
# cmake/toolchain-dirs.cmake finds (empty when neither says).
llvm_bin_in_use() {
  local bin=''
  if [[ -f $repo/build/CMakeCache.txt ]]; then
    bin=$(sed -n 's/^LLVM_BIN:[A-Z]*=//p' "$repo/build/CMakeCache.txt")
  fi
  if [[ -z $bin ]] && command -v cmake >/dev/null; then
    bin=$(cmake -P "$repo/cmake/toolchain-dirs.cmake" 2>/dev/null | sed -n 's/^LLVM_BIN=//p')
  fi
  echo "$bin"
}

# The archive's LLVM (after update_once): its default (what plain "clang"
# installs) when the build takes it, else the oldest newer one it offers.
llvm_of_archive() {
  local oldest default
  oldest=$(sed -n 's/^set(TARVEL_OLDEST_LLVM \([0-9]*\))$/\1/p' "$repo/cmake/toolchain-dirs.cmake")
  default=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9]*\)$/\1/p' |
    head -n 1)
  if [[ -n $default ]] && ((default >= oldest)); then
    echo "$default"
    return 0
  fi
  apt-cache search --names-only '^clang-[0-9]+$' | sed -n 's/^clang-\([0-9]*\) .*/\1/p' |
    sort -n | awk -v oldest="$oldest" '$1 >= oldest { print; exit }'
}

llvm_bin=$(llvm_bin_in_use)
if [[ $llvm_bin =~ ^/usr/lib/llvm-([0-9]+)/bin/?$ ]]; then
  llvm=${BASH_REMATCH[1]}
elif [[ -z $llvm_bin ]]; then
  update_once
  llvm=$(llvm_of_archive)
  if [[ -z $llvm ]]; then
    echo "bootstrap: Debian's archive offers no LLVM the build takes (cmake/toolchain-dirs.cmake)" >&2
    exit 1
  fi
else
  llvm=''  # the user's own LLVM (-DLLVM_BIN), no Debian package
fi
[[ -z $llvm ]] || PACKAGES+=("clang-$llvm" "lld-$llvm" "llvm-$llvm" "libclang-rt-$llvm-dev")

missing=()
for package in "${PACKAGES[@]}"; do
  installed "$package" || missing+=("$package")
done
seven_zip=0
for package in "${SEVEN_ZIP_PACKAGES[@]}"; do
  installed "$package" && seven_zip=1
done
((seven_zip)) || missing+=("${SEVEN_ZIP_PACKAGES[0]}")

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  update_once
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
