# Shared build rules: third-party packages, warning flags, and the two helpers
# every module uses (hl_library, hl_test).

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
if(HL_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Warnings for our own code only; third-party headers come in as SYSTEM.
add_library(hl_warnings INTERFACE)
target_compile_options(hl_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow=local
  -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(HL_WERROR)
  target_compile_options(hl_warnings INTERFACE -Werror)
endif()
# GCC 12 reports a false -Wrestrict inside std::string's operator+ when
# optimising (GCC bug 105329); it is not about our code. In optimised builds it
# also reports false -Warray-bounds and -Wstringop-overread/-overflow when a
# std::vector holding a few bytes has a range inserted (GCC bug 107852), and a
# false -Wmaybe-uninitialized when a std::variant holding a std::string is
# moved; with sanitizers on (the fuzz build) it takes Boost.Asio's coroutine
# frames, which come from aligned_alloc and go back through the frame's own
# operator delete, for a -Wmismatched-new-delete. The sanitizer build keeps
# them all and checks the real bounds at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(hl_warnings INTERFACE -Wno-restrict
    $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow -Wno-maybe-uninitialized
                              -Wno-mismatched-new-delete>)
endif()

# Boost.Asio/Beast in header-only form, coroutines on.
add_library(hl_asio INTERFACE)
target_link_libraries(hl_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(hl_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

# hl_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [INCLUDE <dir>])
# A static library whose public include directory is INCLUDE (default: this folder's parent,
# so that desktop modules include "<module>/<file>.hpp").
function(hl_library name)
  cmake_parse_arguments(A "" "INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(NOT A_INCLUDE)
    get_filename_component(A_INCLUDE "${CMAKE_CURRENT_SOURCE_DIR}/.." ABSOLUTE)
  endif()
  target_include_directories(${name} PUBLIC ${A_INCLUDE})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} hl_warnings)
endfunction()

# hl_testing_library(<name> [SOURCES ...] [DEPS ...] [INCLUDE <dir>]): the
# stand-ins of a module (the test doubles and simulators in its testing/
# folder), for tests, benchmarks and test tools only: no target of the programs
# names one (scripts/module_graph.py --check holds that). Without SOURCES it is
# a header-only library.
function(hl_testing_library name)
  cmake_parse_arguments(A "" "INCLUDE" "SOURCES;DEPS" ${ARGN})
  if(NOT A_INCLUDE)
    get_filename_component(A_INCLUDE "${CMAKE_CURRENT_SOURCE_DIR}/.." ABSOLUTE)
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${A_INCLUDE})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE hl_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_INCLUDE})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# hl_module(<name> SOURCES ... [DEPS ...]): a module of the program, loaded on
# first use (platform/modules.hpp) from lib/harborlume/<name>.so, beside bin/ in
# the build folder; it shows the program its HL_MODULE_ENTRY symbols alone, and
# every library it names is resolved when it is built.
function(hl_module name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(hl_${name}_module MODULE ${A_SOURCES})
  target_include_directories(hl_${name}_module PRIVATE ${PROJECT_SOURCE_DIR}/platform/include)
  target_link_libraries(hl_${name}_module PRIVATE ${A_DEPS} hl_warnings)
  target_link_options(hl_${name}_module PRIVATE -Wl,--no-undefined)
  if(HL_FUZZ)
    # No module is a fuzz target, and the coverage hooks its code would call
    # live in the fuzzer programs alone.
    target_compile_options(hl_${name}_module PRIVATE -fno-sanitize-coverage=trace-pc,trace-cmp)
  endif()
  set_target_properties(hl_${name}_module PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/harborlume
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# hl_test(<name> SOURCES ... DEPS ...): one GoogleTest program registered with CTest.
# Tests get a fresh HOME and XDG folders under the build tree so that nothing
# touches the developer's own data folders, and buses, a sound server and a
# display that are not there (an empty DISPLAY is none), so that nothing reaches
# the machine's own (a test that wants one starts its own and points the
# variable at it).
function(hl_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main hl_warnings)
  set(home "${CMAKE_BINARY_DIR}/test-home/${name}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "HOME=${home};XDG_CONFIG_HOME=${home}/.config;XDG_DATA_HOME=${home}/.local/share;XDG_CACHE_HOME=${home}/.cache;TMPDIR=${home}/tmp;HL_PROGRAMDATA=${home}/programdata;HL_PROGRAMFILES=${home}/programfiles;HL_SOURCE_DIR=${PROJECT_SOURCE_DIR};DBUS_SESSION_BUS_ADDRESS=unix:path=${home}/no-session-bus;DBUS_SYSTEM_BUS_ADDRESS=unix:path=${home}/no-system-bus;PULSE_SERVER=unix:${home}/no-sound-server;DISPLAY=;WAYLAND_DISPLAY="
    FIXTURES_REQUIRED hl_test_home)
  if(HL_SANITIZE STREQUAL "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
endfunction()

if(NOT TEST hl_test_home_setup)
  add_test(NAME hl_test_home_setup COMMAND ${CMAKE_COMMAND} -E rm -rf "${CMAKE_BINARY_DIR}/test-home")
  set_tests_properties(hl_test_home_setup PROPERTIES FIXTURES_SETUP hl_test_home)
endif()

# Adds every sub-folder of the current folder that has a CMakeLists.txt, so that a
# new module is one new folder and no shared list needs editing.
macro(hl_add_module_dirs)
  file(GLOB _hl_children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _hl_children)
  foreach(_hl_child IN LISTS _hl_children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${_hl_child}/CMakeLists.txt")
      add_subdirectory(${_hl_child})
    endif()
  endforeach()
endmacro()
