#!/usr/bin/env bash
# Installs the build and test dependencies with apt-get, only those missing.
set -euo pipefail
packages=(g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev libpugixml-dev
          nlohmann-json3-dev libfmt-dev libisal-dev libgtest-dev libgmock-dev
          curl ca-certificates)
if [ "${1:-}" = "--bench" ]; then packages+=(aria2 nginx-light time bc vde2); fi
# libFuzzer: clang 14 cannot compile libstdc++ 12's <expected>, so a later clang.
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang-19 libclang-rt-19-dev); fi
# Packing and checking a release (the Debian package's dependencies come from
# dpkg-shlibdeps).
if [ "${1:-}" = "--release" ]; then packages+=(dpkg-dev file zip unzip); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
