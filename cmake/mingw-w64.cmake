# Cross-compiling for 64-bit Windows with Debian's mingw-w64. The posix thread
# model is the one whose libstdc++ has std::thread and std::mutex.
#
# The third-party libraries come from scripts/build-deps.sh. Its cache root is
# ORADESK_DEPS_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/oradesk-deps; the
# finished Windows prefix is reached through the "windows" link in it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORADESK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORADESK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORADESK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORADESK_MINGW_TRIPLE}-windres)

if(NOT ORADESK_DEPS_PREFIX)
  if(DEFINED ENV{ORADESK_DEPS_PREFIX})
    set(ORADESK_DEPS_PREFIX "$ENV{ORADESK_DEPS_PREFIX}")
  elseif(DEFINED ENV{ORADESK_DEPS_CACHE})
    set(ORADESK_DEPS_PREFIX "$ENV{ORADESK_DEPS_CACHE}/windows")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(ORADESK_DEPS_PREFIX "$ENV{XDG_CACHE_HOME}/oradesk-deps/windows")
  else()
    set(ORADESK_DEPS_PREFIX "$ENV{HOME}/.cache/oradesk-deps/windows")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORADESK_DEPS_PREFIX)

# Never the build machine's /usr/include or /usr/lib: only mingw's own root
# and the cross-built prefix.
set(CMAKE_FIND_ROOT_PATH ${ORADESK_DEPS_PREFIX} /usr/${ORADESK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
