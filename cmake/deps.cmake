# Third-party code: Debian packages for Linux, and the builds that scripts/bootstrap leaves in
# the cache folder for both targets.
if(DEFINED ENV{XDG_CACHE_HOME})
  set(TARNVEX_DEPS $ENV{XDG_CACHE_HOME}/tarnvex-deps)
else()
  set(TARNVEX_DEPS $ENV{HOME}/.cache/tarnvex-deps)
endif()

find_package(Threads REQUIRED)

if(WIN32)
  set(TARNVEX_TARGET mingw)
else()
  set(TARNVEX_TARGET linux)
endif()

# OpenSSL 3.5, static, built by bootstrap for both targets.
set(_ossl ${TARNVEX_DEPS}/openssl-3.5-${TARNVEX_TARGET})
if(NOT EXISTS ${_ossl}/lib/libcrypto.a)
  message(FATAL_ERROR "OpenSSL not found in ${_ossl}; run scripts/bootstrap")
endif()
add_library(tarnvex_openssl INTERFACE)
target_include_directories(tarnvex_openssl SYSTEM INTERFACE ${_ossl}/include)
target_link_libraries(tarnvex_openssl INTERFACE ${_ossl}/lib/libssl.a ${_ossl}/lib/libcrypto.a)
if(WIN32)
  target_link_libraries(tarnvex_openssl INTERFACE ws2_32 crypt32 advapi32 user32 bcrypt)
else()
  target_link_libraries(tarnvex_openssl INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
endif()

# Header-only: Asio (standalone) and nlohmann-json, the same headers on both targets.
add_library(tarnvex_headers INTERFACE)
if(WIN32)
  # The cross compiler does not look in /usr/include; take only these two libraries from there.
  set(_hdr ${CMAKE_BINARY_DIR}/third_party_include)
  file(MAKE_DIRECTORY ${_hdr})
  foreach(_d asio nlohmann)
    if(NOT EXISTS ${_hdr}/${_d})
      file(CREATE_LINK /usr/include/${_d} ${_hdr}/${_d} SYMBOLIC)
    endif()
  endforeach()
  foreach(_f asio.hpp)
    if(NOT EXISTS ${_hdr}/${_f})
      file(CREATE_LINK /usr/include/${_f} ${_hdr}/${_f} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(tarnvex_headers SYSTEM INTERFACE ${_hdr})
endif()
target_compile_definitions(tarnvex_headers INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
# g++ 12 warns falsely about the operator delete of Asio's coroutine frames.
target_compile_options(tarnvex_headers INTERFACE -Wno-mismatched-new-delete)
if(WIN32)
  # Asio's sockets on Windows (AcceptEx, ConnectEx).
  target_link_libraries(tarnvex_headers INTERFACE ws2_32 mswsock)
  # Asio picks its thread, mutex and event classes by whether _POSIX_THREADS is defined when
  # its configuration is read, which under mingw's posix threads depends on the order of the
  # includes. Two choices in one program break the one-definition rule (the io_context's timer
  # thread then closed foreign handles); fix the choice for every file.
  target_compile_definitions(tarnvex_headers INTERFACE ASIO_HAS_PTHREADS=1)
endif()

# OpenH264: Debian's package on Linux, the bootstrap build for mingw.
add_library(tarnvex_openh264 INTERFACE)
if(WIN32)
  set(_oh ${TARNVEX_DEPS}/openh264-2.3.1-mingw)
  target_include_directories(tarnvex_openh264 SYSTEM INTERFACE ${_oh}/include)
  target_link_libraries(tarnvex_openh264 INTERFACE ${_oh}/lib/libopenh264.a)
else()
  find_library(OPENH264_LIB openh264 REQUIRED)
  target_link_libraries(tarnvex_openh264 INTERFACE ${OPENH264_LIB})
endif()

# GoogleTest: Debian's library on Linux, Debian's sources built here for mingw.
if(WIN32)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(_t gtest gtest_main gmock)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  find_package(X11 REQUIRED)
endif()
