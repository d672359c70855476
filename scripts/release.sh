#!/usr/bin/env bash
# Makes the release packages from a Linux and a Windows build of the program:
#   varnok-virorivi-<version>-windows-x64.zip   the .exe, README.txt, licenses/
#   varnok-virorivi_<version>_amd64.deb         through CPack
#   SHA256SUMS                                  of both
# Their contents are the install rules of cmake/release.cmake. Every time
# stamp is the last commit's (or SOURCE_DATE_EPOCH's), and the zip's entries
# are sorted, so one commit gives the same bytes.
# Usage: release.sh <Linux build folder> <Windows build folder> <output folder>
set -euo pipefail
usage="usage: release.sh <Linux build folder> <Windows build folder> <output folder>"
linux="$(cd "${1:?$usage}" && pwd)"
windows="$(cd "${2:?$usage}" && pwd)"
dist="${3:?$usage}"
source="$(cd "$(dirname "$0")/.." && pwd)"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$source" log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux/CMakeCache.txt")"
windows_version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$windows/CMakeCache.txt")"
if [ -z "$version" ] || [ "$version" != "$windows_version" ]; then
  echo "release.sh: the builds are of different versions ('$version', '$windows_version')" >&2
  exit 1
fi
zip_name="varnok-virorivi-$version-windows-x64.zip"
deb_name="varnok-virorivi_${version}_amd64.deb"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
rm -rf "$dist"
mkdir -p "$dist"
dist="$(cd "$dist" && pwd)"

# The Debian package. CPack takes its time stamps from SOURCE_DATE_EPOCH and
# its dependencies from dpkg-shlibdeps.
cpack --config "$linux/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; exit 1; }
mv "$scratch/cpack/$deb_name" "$dist/"

# The zip: files in sorted order without directory entries or extra fields,
# all with the same time stamp (zip stores local time, hence UTC) and modes.
root="$scratch/zip"
cmake --install "$windows" --component release --prefix "$root" >/dev/null
find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +
chmod 755 "$root/varnok-virorivi.exe"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort |
  TZ=UTC zip -q -X -D "$dist/$zip_name" -@)

(cd "$dist" && sha256sum "$zip_name" "$deb_name" >SHA256SUMS)
echo "Release $version in $dist:"
(cd "$dist" && ls -l "$zip_name" "$deb_name" SHA256SUMS)
