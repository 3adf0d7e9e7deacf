# The Windows build: every third-party library comes static from the prefix
# scripts/build-deps.sh fills (see cmake/mingw-w64.cmake for where it is).
# The prefix takes about 20 minutes to build, which is not something a
# configure step should start silently.
if(NOT EXISTS "${ORADESK_DEPS_PREFIX}/.complete")
  message(FATAL_ERROR
    "The Windows libraries are not built (looked in ${ORADESK_DEPS_PREFIX}).\n"
    "Run scripts/build-deps.sh once (about 20 minutes on 2 cores; later runs reuse "
    "the cache), or point ORADESK_DEPS_PREFIX at a finished prefix.")
endif()
message(STATUS "Windows libraries: ${ORADESK_DEPS_PREFIX}")

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)
# Only system DLLs next to the program.
add_link_options(-static -static-libgcc -static-libstdc++)

set(ENV{PKG_CONFIG_LIBDIR} "${ORADESK_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
find_package(PkgConfig REQUIRED)

# pkg-config's --static flags as an imported target named like the ones
# pkg_check_modules makes on Linux, so the modules link the same names.
function(oradesk_static_package name)
  pkg_check_modules(${name} REQUIRED ${ARGN})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS}"
    INTERFACE_LINK_LIBRARIES "${${name}_STATIC_LDFLAGS}")
endfunction()

oradesk_static_package(NGTCP2 libngtcp2 libngtcp2_crypto_gnutls)
oradesk_static_package(NGHTTP3 libnghttp3)
oradesk_static_package(GNUTLS gnutls)
oradesk_static_package(CURL libcurl)
oradesk_static_package(CARES libcares)
oradesk_static_package(QRENCODE libqrencode)
# The router pinhole needs miniupnpc; a prefix built before it joined the
# dependency list lacks it, and the program is then built without UPnP.
pkg_check_modules(MINIUPNPC_PROBE QUIET miniupnpc)
if(MINIUPNPC_PROBE_FOUND)
  oradesk_static_package(MINIUPNPC miniupnpc)
  set_property(TARGET PkgConfig::MINIUPNPC APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 iphlpapi)
else()
  message(STATUS "miniupnpc is not in ${ORADESK_DEPS_PREFIX}: building without the router pinhole")
endif()
# GnuTLS reads the system certificate store through crypt32; the sockets
# and interface lists need the rest.
set_property(TARGET PkgConfig::GNUTLS APPEND PROPERTY INTERFACE_LINK_LIBRARIES crypt32 ncrypt ws2_32 bcrypt)
set_property(TARGET PkgConfig::CURL APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
set_property(TARGET PkgConfig::CARES APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 advapi32 iphlpapi)

set(nlohmann_json_DIR "${ORADESK_DEPS_PREFIX}/share/cmake/nlohmann_json")
find_package(nlohmann_json 3.11 REQUIRED)

find_package(Threads REQUIRED)

add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_include_directories(asio SYSTEM INTERFACE "${ORADESK_DEPS_PREFIX}/include")
target_link_libraries(asio INTERFACE Threads::Threads ws2_32 mswsock)

# The whole cpp-httplib header, compiled into each user; plain HTTP only.
add_library(httplib INTERFACE)
target_include_directories(httplib SYSTEM INTERFACE "${ORADESK_DEPS_PREFIX}/include")
target_link_libraries(httplib INTERFACE Threads::Threads ws2_32)

# Tests run through wine in a private prefix (scripts/wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh")
