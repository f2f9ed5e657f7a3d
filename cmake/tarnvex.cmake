# Project conventions: warnings, static Windows linking, and the file-name rule that picks the
# implementation of each platform (foo_win.cpp on Windows; foo_posix.cpp, foo_x11.cpp and
# foo_linux.cpp on Linux).

add_library(tarnvex_options INTERFACE)
target_compile_options(tarnvex_options INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(WIN32)
  target_compile_definitions(tarnvex_options INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
  # Shipped programs carry no debug information (it would make the host too large to install).
  target_link_options(tarnvex_options INTERFACE -static -static-libgcc -static-libstdc++ -s)
else()
  # Compressed debug sections keep the programs well under the size an upgrade accepts.
  target_link_options(tarnvex_options INTERFACE -Wl,--compress-debug-sections=zlib)
endif()

set(TARNVEX_WINE_SKIP_REGEX "\\[  SKIPPED \\]")

# Keeps the sources of this platform; drops tests and program entry files.
function(tarnvex_filter_platform out)
  set(result)
  foreach(f IN LISTS ARGN)
    get_filename_component(n ${f} NAME)
    if(WIN32)
      if(n MATCHES "_(posix|x11|linux)(_[a-z0-9]+)?\\.cpp$")
        continue()
      endif()
    else()
      if(n MATCHES "_win(_[a-z0-9]+)?\\.cpp$")
        continue()
      endif()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Library sources of the given folders: every .cpp but tests and main.cpp, filtered by platform.
function(tarnvex_library_sources out)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    foreach(f IN LISTS found)
      get_filename_component(n ${f} NAME)
      if(n MATCHES "_test\\.cpp$" OR n STREQUAL "main.cpp")
        continue()
      endif()
      list(APPEND all ${f})
    endforeach()
  endforeach()
  tarnvex_filter_platform(kept ${all})
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# One test program per folder group: every *_test.cpp of the folders, filtered by platform.
# Files named *_nowine_test.cpp build on Windows too but carry the label nowine, so the Wine run
# leaves them out (they need what Wine lacks, such as AF_UNIX).
function(tarnvex_add_tests name)
  cmake_parse_arguments(T "" "" "DIRS;LIBS" ${ARGN})
  set(all)
  foreach(dir IN LISTS T_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND all ${found})
  endforeach()
  tarnvex_filter_platform(kept ${all})
  if(NOT kept)
    return()
  endif()
  add_executable(${name} ${kept})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarnvex_testsupport GTest::gtest_main GTest::gtest GTest::gmock tarnvex_options)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TARNVEX_TEST_DIR})
  if(WIN32)
    # Listing tests would need Wine at build time; read the test names from the sources instead.
    foreach(src IN LISTS kept)
      gtest_add_tests(TARGET ${name} SOURCES ${src} TEST_LIST added
        WORKING_DIRECTORY ${TARNVEX_TEST_DIR})
      if(added)
        set_tests_properties(${added} PROPERTIES SKIP_REGULAR_EXPRESSION "${TARNVEX_WINE_SKIP_REGEX}" TIMEOUT 300)
        get_filename_component(n ${src} NAME)
        if(n MATCHES "_nowine_test\\.cpp$")
          set_tests_properties(${added} PROPERTIES LABELS nowine)
        endif()
      endif()
    endforeach()
  else()
    gtest_discover_tests(${name} WORKING_DIRECTORY ${TARNVEX_TEST_DIR} DISCOVERY_TIMEOUT 60
      PROPERTIES SKIP_REGULAR_EXPRESSION "${TARNVEX_WINE_SKIP_REGEX}" TIMEOUT 300)
  endif()
endfunction()
