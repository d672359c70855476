#!/usr/bin/env bash
# Installs what the Windows cross-build and its tests under wine need, and
# fetches pugixml's source (Debian ships no mingw build of it).
# Usage: setup-windows.sh <folder for third-party sources>
set -euo pipefail
deps="${1:?usage: setup-windows.sh <folder for third-party sources>}"
packages=(g++-mingw-w64-x86-64-posix wine wine64 googletest cmake make
          nlohmann-json3-dev libfmt-dev dpkg-dev openssl)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# pugixml: the source of the very version the Linux build links, so that the
# listing parser behaves the same on both platforms. The deb-src entry and its
# index live in a scratch folder only; the system's apt configuration is not
# touched.
if ! ls "$deps"/pugixml-*/src/pugixml.cpp >/dev/null 2>&1; then
  mkdir -p "$deps"
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/lists/partial"
  sed -n '/^Types:/,$p' /etc/apt/sources.list.d/debian.sources |
    sed 's/^Types: deb$/Types: deb-src/' > "$scratch/src.sources"
  opts=(-o "Dir::Etc::SourceList=$scratch/src.sources" -o "Dir::Etc::SourceParts=/dev/null"
        -o "Dir::State::Lists=$scratch/lists" -o "APT::Sandbox::User=root")
  apt-get "${opts[@]}" update -qq
  version="$(dpkg-query -W -f='${Version}' libpugixml-dev 2>/dev/null || true)"
  spec="pugixml"
  if [ -n "$version" ]; then spec="pugixml=$version"; fi
  (cd "$deps" && apt-get "${opts[@]}" source -qq "$spec")
fi
