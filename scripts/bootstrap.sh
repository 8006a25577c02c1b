#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is
# missing; quick when everything is there already.
set -euo pipefail

PACKAGES=(
  clang-19 lld-19 llvm-19
  mingw-w64 g++-mingw-w64-x86-64-posix
  wine wine64
  googletest
  gcab cabextract p7zip-full nsis osslsigncode openssl icoutils
  softhsm2 libengine-pkcs11-openssl opensc faketime
  cmake ninja-build python3 python3-asn1crypto python3-cryptography dosfstools util-linux strace
  zlib1g-dev libmspack-dev libarchive-tools wimtools xz-utils time
  pyflakes3 shellcheck libclang-rt-19-dev help2man dpkg-dev file
)

missing=()
for package in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
