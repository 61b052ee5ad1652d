# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (g++, posix threads).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DPATCHER_WINDOWS_PREFIX=/var/cache/patcher-windows/prefix
#
# The prefix is the one scripts/build-windows fills: static libraries for everything but Qt,
# whose DLLs are linked against the same static C and C++ runtime. Every program linked here
# needs nothing beyond Windows' own DLLs and Qt's.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PATCHER_WINDOWS_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PATCHER_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PATCHER_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PATCHER_WINDOWS_TRIPLE}-windres)
set(CMAKE_AR ${PATCHER_WINDOWS_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PATCHER_WINDOWS_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The prefix: a -D on the first configure, else the environment, else the default cache.
if(NOT PATCHER_WINDOWS_PREFIX)
  if(DEFINED ENV{PATCHER_WINDOWS_PREFIX})
    set(PATCHER_WINDOWS_PREFIX "$ENV{PATCHER_WINDOWS_PREFIX}")
  elseif(DEFINED ENV{PATCHER_WINDOWS_CACHE})
    set(PATCHER_WINDOWS_PREFIX "$ENV{PATCHER_WINDOWS_CACHE}/prefix")
  else()
    set(PATCHER_WINDOWS_PREFIX /var/cache/patcher-windows/prefix)
  endif()
endif()
set(PATCHER_WINDOWS_PREFIX "${PATCHER_WINDOWS_PREFIX}" CACHE PATH "Prefix of the Windows dependencies")
# try_compile projects read this file again: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PATCHER_WINDOWS_PREFIX)

# Libraries and headers come from the prefix first, then from mingw-w64's own sysroot;
# programs (moc, pkg-config) from the host.
set(CMAKE_FIND_ROOT_PATH "${PATCHER_WINDOWS_PREFIX}" /usr/${PATCHER_WINDOWS_TRIPLE})
list(PREPEND CMAKE_PREFIX_PATH "${PATCHER_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefix's .pc files, and with --static, so that a static library
# brings the libraries it needs (Libs.private).
set(ENV{PKG_CONFIG_LIBDIR} "${PATCHER_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# Static libraries on Windows need their users to leave out __declspec(dllimport).
set(_patcher_static_defines
    "-DCURL_STATICLIB -DLIBARCHIVE_STATIC -DLIBXML_STATIC -DLZMA_API_STATIC -DU_STATIC_IMPLEMENTATION -DBZ_EXPORT")
set(CMAKE_C_FLAGS_INIT "${_patcher_static_defines}")
set(CMAKE_CXX_FLAGS_INIT "${_patcher_static_defines}")

# The C and C++ runtime (libgcc, libstdc++, winpthread) linked in, not shipped as DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Static libraries before DLL import libraries (a project's own CMAKE_PROJECT_INCLUDE wins).
if(NOT CMAKE_PROJECT_INCLUDE)
  set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake")
endif()

# FindOpenSSL adds ws2_32 and crypt32 for a static libcrypto only when told it is static.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR "${PATCHER_WINDOWS_PREFIX}")
set(Boost_USE_STATIC_LIBS ON)
set(Boost_NO_WARN_NEW_VERSIONS ON)

# Qt's tools (moc, rcc, uic) are the host's own Qt 6.4.2.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr)
endif()
if(NOT QT_HOST_PATH_CMAKE_DIR)
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
endif()

# Test programs run under Wine (ctest, gtest_discover_tests), finding Qt's DLLs in the prefix.
# Wine hands no QT_* variable of the host to a Windows program: WINEQT_QPA_PLATFORM=offscreen
# arrives as QT_QPA_PLATFORM.
find_program(PATCHER_WINDOWS_WINE NAMES wine wine64)
if(PATCHER_WINDOWS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      /usr/bin/env "WINEPATH=${PATCHER_WINDOWS_PREFIX}/bin" "WINEDEBUG=-all" "${PATCHER_WINDOWS_WINE}")
endif()
