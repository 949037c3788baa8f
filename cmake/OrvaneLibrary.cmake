# How a folder of src/ becomes a library: its own include interface and the shared
# precompiled header.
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
# standard headers are compiled once, in orvane_pch, and reused by every library, test and
# tool (orvane_test_pch adds gtest). Reuse needs the same compile options everywhere: keep
# per-target options out of libraries (definitions that the precompiled headers do not read
# are harmless).

set(ORVANE_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <tuple> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h> <date/date.h> <date/tz.h>)

option(ORVANE_PCH "Precompile the third-party headers" ON)

# RE2's pkg-config flags put -pthread (and so _REENTRANT) on the text library and its users; a
# precompiled header is only used with the same definitions, so every unit gets the flag.
add_compile_options(-pthread)

if(ORVANE_PCH)
  add_library(orvane_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  # The usage requirements orvane_core gives its users (their definitions must match).
  target_link_libraries(orvane_pch PRIVATE nlohmann_json::nlohmann_json date::date-tz fmt::fmt
    OpenSSL::Crypto Threads::Threads)
  target_precompile_headers(orvane_pch PRIVATE ${ORVANE_PCH_HEADERS})

  add_library(orvane_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(orvane_test_pch PRIVATE nlohmann_json::nlohmann_json date::date-tz
    fmt::fmt OpenSSL::Crypto Threads::Threads GTest::gtest)
  target_precompile_headers(orvane_test_pch PRIVATE ${ORVANE_PCH_HEADERS} <gtest/gtest.h>)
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
  if(NOT arg_NO_PCH)
    orvane_use_pch(${target})
  endif()
endfunction()

# Every test executable: gtest, the shared test helpers of tests/support, the test header.
function(orvane_test target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  orvane_use_pch(${target} TEST)
endfunction()
