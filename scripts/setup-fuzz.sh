#!/usr/bin/env bash
# Installs Debian's clang and its libFuzzer runtime for `make fuzz`, only when missing.
set -euo pipefail
version=${1:-16}
packages=(clang-"$version" libclang-rt-"$version"-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
