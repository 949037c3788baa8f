# How a folder of src/ becomes a library (its own include interface, the shared precompiled
# header, unity batches), and how tests, benchmarks and tools are compiled.
#
# Include interface: the headers of src/<dir>/ are spelled "<dir>/name.h" and reachable only
# through a directory of the build tree, <build>/include/<dir>/, that holds nothing but a link
# <dir> -> src/<dir>. The library carries that directory as its PUBLIC include directory, so its
# headers reach the library itself and every target that links it (directly, or through a
# PUBLIC dependency), and nothing else: including a header of a library you do not link fails
# to compile. Layering is therefore stated once, in target_link_libraries.
#
#   add_library(orvane_agent tool_loop.cpp planner.cpp)
#   orvane_library(orvane_agent)
#   target_link_libraries(orvane_agent PUBLIC orvane_tools orvane_llm PRIVATE orvane_text)
#
# Precompiled header: the heavy third-party headers (nlohmann-json, fmt, date) and the common
# standard headers are compiled once, in orvane_pch, and reused by every library, benchmark and
# tool; orvane_test_pch adds gtest and is compiled with the test options below. Reuse needs the
# same compile options everywhere: keep per-target options out of libraries (definitions that
# the precompiled headers do not read are harmless).
#
# Test options: test units are compiled with light optimisation (-Og) and line tables only
# (-g1), which costs about 40% of -O2 -g per unit; the libraries they link keep the build
# type's flags, so the tests exercise the code as shipped (where a test unit instantiates the
# same inline or template function as a library, the linker may keep the test's copy: the same
# code, optimised less). Only RelWithDebInfo (the default, and what `make test` builds) is
# changed; other build types keep their flags everywhere.
#
# Benchmarks and tools (the fake Ollama, the voice stand-ins) keep the build type's
# optimisation, so that benchmarks time the code as shipped (and the fake server they talk to
# at full speed), but get line tables only (-g1): the code is the same, the unit a third
# cheaper, and a profiler still has functions and lines. A precompiled header built with -g
# serves units built with less debug information.
#
# Unity builds (ORVANE_UNITY, on by default): the sources of each library and test executable
# are compiled together, up to 16 files to a unit, so that the headers and the templates they
# share (the JSON code of the records, nlohmann-json, fmt, gtest) are compiled and optimised
# once per unit and not once per file; a full build takes little more than half the CPU time
# it takes file by file. Names at file scope must therefore be unique within a library or test
# executable (anonymous namespaces included), and a using-declaration at namespace scope
# reaches the files after it. Configure with -DORVANE_UNITY=OFF to compile file by file, which
# is quicker when rebuilding after a change to one file.

set(ORVANE_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <tuple> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h> <date/date.h> <date/tz.h>)

option(ORVANE_PCH "Precompile the third-party headers" ON)
option(ORVANE_UNITY "Compile each library and test executable in a few large units" ON)
# 16 files keep every library and test executable in one unit today (the longest, the HTTP
# layer's, takes about 30 s); a target that grows past them is split instead of growing one
# ever longer unit.
set(ORVANE_UNITY_BATCH 16)
set(ORVANE_TEST_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-Og;-g1>")
set(ORVANE_SUPPORT_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-g1>")

# RE2's pkg-config flags put -pthread (and so _REENTRANT) on the text library and its users; a
# precompiled header is only used with the same definitions, so every unit gets the flag.
add_compile_options(-pthread)

if(ORVANE_PCH)
  add_library(orvane_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  # The usage requirements orvane_core gives its users (their definitions must match).
  target_link_libraries(orvane_pch PRIVATE nlohmann_json::nlohmann_json date::date-tz fmt::fmt
    OpenSSL::Crypto Threads::Threads)
  target_precompile_headers(orvane_pch PRIVATE ${ORVANE_PCH_HEADERS})

  if(ORVANE_TESTS)
    add_library(orvane_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(orvane_test_pch PRIVATE nlohmann_json::nlohmann_json date::date-tz
      fmt::fmt OpenSSL::Crypto Threads::Threads GTest::gtest)
    target_precompile_headers(orvane_test_pch PRIVATE ${ORVANE_PCH_HEADERS} <gtest/gtest.h>)
    target_compile_options(orvane_test_pch PRIVATE ${ORVANE_TEST_OPTIONS})
  endif()
endif()

# The shared precompiled header for a target that is not a library of src/ (tests, tools,
# benchmarks). TEST selects the one with gtest.
function(orvane_use_pch target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST" "" "")
  if(NOT ORVANE_PCH)
    return()
  endif()
  if(arg_TEST)
    target_precompile_headers(${target} REUSE_FROM orvane_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM orvane_pch)
  endif()
endfunction()

# Makes the target the library of the current folder src/<dir>/: include interface as above,
# shared precompiled header (NO_PCH: none, for a library that does not link orvane_core).
function(orvane_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PCH" "" "")
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(root ${CMAKE_BINARY_DIR}/include/${dir})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${dir} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
  if(ORVANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${ORVANE_UNITY_BATCH})
  endif()
  if(NOT arg_NO_PCH)
    orvane_use_pch(${target})
  endif()
endfunction()

# Every test executable: gtest, the shared test helpers of tests/support, the test header, the
# test options and unity batches.
function(orvane_test target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${ORVANE_TEST_OPTIONS})
  if(ORVANE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${ORVANE_UNITY_BATCH})
  endif()
  orvane_use_pch(${target} TEST)
endfunction()
