# Cross-builds for Windows x64 with Debian's MinGW-w64 (GCC 12, posix
# threads, msvcrt). scripts/windows.sh configures build-windows/ with it:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DAZD_WINDOWS_DEPS=<prefix> ...
# AZD_WINDOWS_DEPS is the prefix of the libraries built for MinGW from
# Debian's sources (scripts/windows/build_deps.sh). Libraries, headers and
# package files are looked up there and in the MinGW sysroot only, never on
# the host. Programs run under Wine (cmake/wine-run.sh), which is how ctest
# runs the Windows tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(AZD_MINGW_SYSROOT /usr/x86_64-w64-mingw32)
# The posix-thread compilers: std::thread and std::mutex need them.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(AZD_WINDOWS_DEPS "" CACHE PATH "Prefix of the libraries built for MinGW (scripts/windows/build_deps.sh)")
if(NOT AZD_WINDOWS_DEPS)
  message(FATAL_ERROR "set AZD_WINDOWS_DEPS to the prefix of the libraries built for MinGW (scripts/windows.sh does)")
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AZD_WINDOWS_DEPS AZD_WINDOWS_EMULATOR)

set(CMAKE_FIND_ROOT_PATH ${AZD_MINGW_SYSROOT} ${AZD_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The host's package configurations stay out: nlohmann-json's, for one,
# names the host's /usr/include, whose headers are not MinGW's.
set(CMAKE_FIND_USE_PACKAGE_REGISTRY OFF)
set(CMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY OFF)
# pkg-config sees the prefix's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} ${AZD_WINDOWS_DEPS}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# zlib is Debian's MinGW build, which ships an import library beside the
# static one; FindZLIB would take the import library, which needs zlib1.dll.
set(ZLIB_INCLUDE_DIR ${AZD_MINGW_SYSROOT}/include CACHE PATH "zlib's headers (MinGW)")
set(ZLIB_LIBRARY ${AZD_MINGW_SYSROOT}/lib/libz.a CACHE FILEPATH "zlib, static (MinGW)")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${AZD_WINDOWS_DEPS})

# The C and C++ runtimes and winpthreads linked in, so the exe and the DLL
# need only DLLs that Windows ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Wine runs what the build made (tests, gtest_discover_tests); off for the
# libraries' own builds, whose configure checks need not start Wine.
set(AZD_WINDOWS_EMULATOR ON CACHE BOOL "Run Windows programs (tests) under Wine")
if(AZD_WINDOWS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
endif()
