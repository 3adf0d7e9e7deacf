# ngtcp2 with our fixed-rate patch (third_party/ngtcp2) and nghttp3, built
# static and without their object pools by `scripts/build-deps.sh --target
# linux` into a cache outside the tree. The packaged libngtcp2 lacks the
# patch and the packaged libraries keep their pools, so neither is a
# fallback.
set(ORADESK_NGTCP2_PREFIX "" CACHE PATH
    "Finished prefix of scripts/build-deps.sh --target linux (empty: ask the script)")
set(ngtcp2_patch "${PROJECT_SOURCE_DIR}/third_party/ngtcp2/fixed-rate.patch")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ngtcp2_patch}")

set(ngtcp2_prefix "${ORADESK_NGTCP2_PREFIX}")
if(NOT ngtcp2_prefix)
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-deps.sh" --target linux --print-prefix
                  OUTPUT_VARIABLE ngtcp2_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT ngtcp2_prefix)
  set(ngtcp2_prefix "the cache of scripts/build-deps.sh")
endif()
if(NOT EXISTS "${ngtcp2_prefix}/.complete")
  message(FATAL_ERROR
    "The patched ngtcp2 is not built (looked in ${ngtcp2_prefix}).\n"
    "Run scripts/build-deps.sh --target linux once (about two minutes; later runs reuse the "
    "cache), or point ORADESK_NGTCP2_PREFIX at a finished prefix.")
endif()
set(ngtcp2_built_patch "${ngtcp2_prefix}/share/oradesk/fixed-rate.patch")
file(SHA256 "${ngtcp2_patch}" ngtcp2_patch_hash)
if(EXISTS "${ngtcp2_built_patch}")
  file(SHA256 "${ngtcp2_built_patch}" ngtcp2_built_hash)
endif()
if(NOT ngtcp2_built_hash STREQUAL ngtcp2_patch_hash)
  message(FATAL_ERROR
    "The ngtcp2 in ${ngtcp2_prefix} was built with another version of "
    "third_party/ngtcp2/fixed-rate.patch.\nRun scripts/build-deps.sh --target linux again.")
endif()
# Pools make every idle connection hold blocks of objects it barely uses.
foreach(lib ngtcp2 nghttp3)
  set(cflags_file "${ngtcp2_prefix}/share/oradesk/${lib}-cflags")
  set(cflags "")
  if(EXISTS "${cflags_file}")
    file(READ "${cflags_file}" cflags)
  endif()
  if(NOT cflags MATCHES "-DNOMEMPOOL")
    message(FATAL_ERROR
      "The ${lib} in ${ngtcp2_prefix} is missing or was built with its memory pools.\n"
      "Run scripts/build-deps.sh --target linux again.")
  endif()
endforeach()
message(STATUS "Patched ngtcp2 and nghttp3: ${ngtcp2_prefix}")

add_library(oradesk_ngtcp2 STATIC IMPORTED GLOBAL)
set_target_properties(oradesk_ngtcp2 PROPERTIES
  IMPORTED_LOCATION "${ngtcp2_prefix}/lib/libngtcp2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ngtcp2_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(oradesk_ngtcp2_crypto_gnutls STATIC IMPORTED GLOBAL)
set_target_properties(oradesk_ngtcp2_crypto_gnutls PROPERTIES
  IMPORTED_LOCATION "${ngtcp2_prefix}/lib/libngtcp2_crypto_gnutls.a"
  INTERFACE_LINK_LIBRARIES "oradesk_ngtcp2;PkgConfig::GNUTLS")
# The name the modules link, the same as on Windows.
add_library(PkgConfig::NGTCP2 INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::NGTCP2 PROPERTIES
  INTERFACE_LINK_LIBRARIES "oradesk_ngtcp2_crypto_gnutls;oradesk_ngtcp2")
add_library(PkgConfig::NGHTTP3 STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::NGHTTP3 PROPERTIES
  IMPORTED_LOCATION "${ngtcp2_prefix}/lib/libnghttp3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ngtcp2_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS NGHTTP3_STATICLIB)
