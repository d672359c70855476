#!/usr/bin/env bash
# Checks the packages that scripts/release.sh made, as a customer gets them:
# - SHA256SUMS names the two packages and verifies;
# - the Debian package: its fields and files, and dependencies that are the
#   packages of the libraries its program needs; the program unpacked from it
#   runs a download and the argument tests against the emulator;
# - the zip: its files and the version resource of its .exe, which states the
#   project's version and the banner's copyright line; the .exe unpacked from
#   it runs the same tests under wine;
# - neither program holds a path of this source tree.
# The end-to-end tests come from the Linux build; wine uses the Windows
# build's prefix, as scripts/test-windows.sh does.
# Usage: release-check.sh <release folder> <Linux build folder> <Windows build folder>
set -euo pipefail
usage="usage: release-check.sh <release folder> <Linux build folder> <Windows build folder>"
dist="$(cd "${1:?$usage}" && pwd)"
linux="$(cd "${2:?$usage}" && pwd)"
windows="$(cd "${3:?$usage}" && pwd)"
source="$(cd "$(dirname "$0")/.." && pwd)"

fail() {
  echo "release check: $*" >&2
  exit 1
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$linux/CMakeCache.txt"; }
version="$(cache CMAKE_PROJECT_VERSION)"
owner="$(cache VARNOK_OWNER)"
zip_name="varnok-virorivi-$version-windows-x64.zip"
deb_name="varnok-virorivi_${version}_amd64.deb"
deb="$dist/$deb_name"
e2e_tests="$linux/e2e_tests"
e2e_filter="ProgramTest.TransferCodeLoginDownloadsAFolderThenAFileAndExits:ProgramTest.Arguments"

export WINEPREFIX="$windows/wine-prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
profile="$WINEPREFIX/drive_c/users/$(id -un)"
wine_started=""
scratch="$(mktemp -d)"
# The prefix's own user folder back in place, also after an interrupted run.
restore_profile() {
  if [ -L "$profile" ]; then rm -f "$profile"; fi
  if [ -d "$profile.prefix" ] && [ ! -e "$profile" ]; then mv "$profile.prefix" "$profile"; fi
}
cleanup() {
  if [ -n "$wine_started" ]; then
    restore_profile
    wineserver -k 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Checksums.
(cd "$dist" && sha256sum --check --strict --quiet SHA256SUMS) || fail "SHA256SUMS does not verify"
[ "$(awk '{print $2}' "$dist/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')" = "$zip_name $deb_name " ] ||
  fail "SHA256SUMS should name $zip_name and $deb_name"

# The Debian package.
for pair in "Package=varnok-virorivi" "Version=$version" "Architecture=amd64"; do
  [ "$(dpkg-deb --field "$deb" "${pair%%=*}")" = "${pair#*=}" ] || fail "$deb_name: want $pair"
done
want_files="./usr/
./usr/bin/
./usr/bin/varnok-virorivi
./usr/share/
./usr/share/doc/
./usr/share/doc/varnok-virorivi/
./usr/share/doc/varnok-virorivi/README
./usr/share/doc/varnok-virorivi/copyright"
contents="$(dpkg-deb --contents "$deb")"
[ "$(awk '{print $6}' <<<"$contents")" = "$want_files" ] ||
  fail "$deb_name holds other files than: $want_files"
awk '$2 != "root/root" { exit 1 }' <<<"$contents" || fail "$deb_name: files not root's"
grep -q '^-rwxr-xr-x .* \./usr/bin/varnok-virorivi$' <<<"$contents" ||
  fail "$deb_name: the program is not executable"
dpkg-deb -x "$deb" "$scratch/deb"
program="$scratch/deb/usr/bin/varnok-virorivi"
json_licence=/usr/share/doc/nlohmann-json3-dev/copyright
tail -c "$(stat -c %s "$json_licence")" "$scratch/deb/usr/share/doc/varnok-virorivi/copyright" |
  cmp -s - "$json_licence" || fail "$deb_name: copyright lacks the licence of nlohmann-json"

# Depends must name the package of each library the program needs, and no other.
holder() {
  local path="$1" other
  case "$path" in /usr/*) other="${path#/usr}" ;; *) other="/usr$path" ;; esac
  { dpkg -S "$path" 2>/dev/null || dpkg -S "$other" 2>/dev/null; } | head -n 1 | cut -d: -f1
}
needed_packages=""
for lib in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
  path="$(ldd "$program" | awk -v lib="$lib" '$1 == lib { print $3 }')"
  package="$(holder "$path")"
  [ -n "$package" ] || fail "no installed package holds $lib ($path)"
  needed_packages+="$package"$'\n'
done
needed_packages="$(printf '%s' "$needed_packages" | LC_ALL=C sort -u)"
declared="$(dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g' | LC_ALL=C sort -u)"
[ "$declared" = "$needed_packages" ] ||
  fail "$deb_name depends on [$(echo $declared)], its program needs [$(echo $needed_packages)]"

VARNOK_E2E_PROGRAM="$program" "$e2e_tests" --gtest_filter="$e2e_filter" --gtest_brief=1 ||
  fail "the program of $deb_name fails its tests"
mkdir -p "$scratch/home"
copyright="$(printf '2\n' | HOME="$scratch/home" "$program" 2>&1 | grep '^Copyright' || true)"
[ -n "$copyright" ] || fail "the program of $deb_name shows no copyright line"

# The zip.
want_entries="README.txt
licenses/fmt.txt
licenses/gcc-runtime.txt
licenses/mingw-w64.txt
licenses/nlohmann-json.txt
licenses/pugixml.txt
varnok-virorivi.exe"
[ "$(unzip -Z1 "$dist/$zip_name")" = "$want_entries" ] ||
  fail "$zip_name holds other files than: $want_entries"
unzip -q "$dist/$zip_name" -d "$scratch/zip"
for licence in "$scratch/zip/licenses/"*; do
  [ -s "$licence" ] || fail "$zip_name: ${licence##*/} is empty"
done
exe="$scratch/zip/varnok-virorivi.exe"
# The resources as windres writes them back, its octal escapes (UTF-16
# units) turned into UTF-8.
resources="$(x86_64-w64-mingw32-windres -i "$exe" -O rc |
  perl -CS -pe 's/\\([0-7]{1,6})/chr(oct($1))/ge')"
IFS=. read -r major minor patch tweak <<<"$version"
four="${major:-0}, ${minor:-0}, ${patch:-0}, ${tweak:-0}"
for line in "FILEVERSION $four" "PRODUCTVERSION $four" \
            "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
            "VALUE \"ProductName\", \"Varnok Virorivi\"" "VALUE \"CompanyName\", \"$owner\"" \
            "VALUE \"OriginalFilename\", \"varnok-virorivi.exe\"" \
            "VALUE \"LegalCopyright\", L\"$copyright\"" "1 24 /* RT_MANIFEST */"; do
  grep -qxF "$line" <<<"$(sed 's/^ *//' <<<"$resources")" ||
    fail "$zip_name: the program's resources lack: $line"
done

# No path of this tree inside either program.
for binary in "$program" "$exe"; do
  ! grep -qaF "$source" "$binary" || fail "${binary##*/} holds the path $source"
done

# The .exe under wine: a prefix that the run's tests can give their own
# profile folder (see scripts/test-windows.sh).
mkdir -p "$WINEPREFIX"
wine_started=1
wineserver -p
wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
restore_profile
[ -d "$profile" ] || fail "wine prefix has no user folder $profile"
mv "$profile" "$profile.prefix"
VARNOK_E2E_PROGRAM="wine $exe" VARNOK_E2E_WINE_PROFILE="$profile" \
  "$e2e_tests" --gtest_filter="$e2e_filter" --gtest_brief=1 ||
  fail "the program of $zip_name fails its tests under wine"
echo "Release $version checked: $zip_name, $deb_name, SHA256SUMS"
