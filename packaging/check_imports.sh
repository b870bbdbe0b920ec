#!/bin/sh
# Fails when a Windows program or DLL imports a DLL that Windows does not
# ship: the exe and the plugin DLL are linked statically (C and C++ runtimes,
# winpthreads, OpenSSL, libcurl, zlib, ...), so a user copies them alone.
#   check_imports.sh FILE.exe|FILE.dll ...
set -eu
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
# The DLLs of Windows itself that the product may use (names compared
# without case, as Windows' loader does).
system_dlls="advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll ntdll.dll
ole32.dll oleaut32.dll secur32.dll shell32.dll shlwapi.dll user32.dll userenv.dll version.dll wldap32.dll
ws2_32.dll"
status=0
for file in "$@"; do
  imports=$("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | LC_ALL=C sort -u)
  [ -n "$imports" ] || { echo "$file: no import table read"; status=1; continue; }
  for dll in $imports; do
    case " $(echo $system_dlls) " in
      *" $dll "*) ;;
      *) echo "$file imports $dll, which Windows does not ship"; status=1 ;;
    esac
  done
  echo "$file imports:" $imports
done
exit $status
