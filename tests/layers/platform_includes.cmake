# The operating system is reached through one seam (os/env.h): only a
# platform's own implementation file, named *_posix.cc or *_windows.cc,
# includes a header of the system. This script fails, naming each file and
# include, when another product file does. Product files are the sources
# outside tests/, tools/, bench/ and fuzz/ (and outside build trees).
#
#   cmake -DSOURCE_DIR=<source root> -P platform_includes.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR must name the source root")
endif()

# POSIX and Linux headers, and the Windows ones the other implementation
# will use. The C library's own headers (<csignal>, <cstdio>, ...) are the
# standard's, not the system's.
set(system_headers
  "unistd\\.h" "fcntl\\.h" "sys/[^>\"]*" "arpa/[^>\"]*" "netinet/[^>\"]*" "net/[^>\"]*" "netdb\\.h"
  "dirent\\.h" "execinfo\\.h" "malloc\\.h" "termios\\.h" "poll\\.h" "dlfcn\\.h" "pwd\\.h" "grp\\.h"
  "signal\\.h" "spawn\\.h" "pthread\\.h" "sched\\.h" "semaphore\\.h" "syslog\\.h" "link\\.h" "elf\\.h"
  "linux/[^>\"]*" "pty\\.h" "utmp\\.h"
  "windows\\.h" "winsock2\\.h" "ws2tcpip\\.h" "wincrypt\\.h" "bcrypt\\.h" "dbghelp\\.h" "shlobj\\.h"
  "io\\.h" "direct\\.h" "process\\.h")
list(JOIN system_headers "|" alternatives)
set(include_pattern "^[ \t]*#[ \t]*include[ \t]*[<\"](${alternatives})[>\"]")

include("${CMAKE_CURRENT_LIST_DIR}/source_files.cmake")
azd_source_files(files tests tools bench fuzz)

set(offences "")
set(platform_files_including 0)
list(LENGTH files scanned)
foreach(file ${files})
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "${include_pattern}")
  if(NOT includes)
    continue()
  endif()
  if(file MATCHES "_(posix|windows)\\.cc$")
    math(EXPR platform_files_including "${platform_files_including} + 1")
    continue()
  endif()
  foreach(line ${includes})
    string(STRIP "${line}" line)
    string(APPEND offences "\n  ${file}: ${line}")
  endforeach()
endforeach()

# A control: the POSIX implementation includes system headers, so a pattern
# or a file list that finds none of them is broken, not clean.
if(platform_files_including EQUAL 0)
  message(FATAL_ERROR "the check is broken: it scanned ${scanned} files and found no platform implementation "
    "file including a system header")
endif()
if(offences)
  message(FATAL_ERROR "system headers outside a platform implementation file (*_posix.cc, *_windows.cc); "
    "reach the system through os/env.h instead:${offences}")
endif()
message(STATUS "${scanned} product files scanned; system headers only in platform implementation files")
