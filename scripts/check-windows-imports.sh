#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that does not ship with Windows
# (a C++ runtime or winpthreads DLL means the static link did not take).
# Usage: check-windows-imports.sh <program.exe>
set -euo pipefail
exe="${1:?usage: check-windows-imports.sh <program.exe>}"
system='^(kernel32|msvcrt|ucrtbase|api-ms-win-.*|advapi32|user32|ws2_32|winhttp|bcrypt|crypt32|secur32|shell32|ole32)\.dll$'
bad=0
while read -r dll; do
  if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system"; then
    echo "$exe imports a DLL that Windows does not provide: $dll" >&2
    bad=1
  fi
done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
exit $bad
