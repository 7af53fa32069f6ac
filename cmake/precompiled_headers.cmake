# Precompiled headers: the Asio/Beast, JSON, fmt and GoogleTest headers take seconds to parse
# and most of our sources include some of them, so each is parsed once per build instead of
# once per source. Two headers are built: one for the libraries and tools, one for the tests
# (the same plus GoogleTest/GoogleMock); every other target reuses one of them.
#
# g++, and clang outside the fuzz build: clang refuses a precompiled header built with other
# sanitizer flags than the source, and the fuzz build gives single files and targets their own.
# With ccache as the compiler launcher the default is off, since ccache does not cache a compile
# that reads one.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(agent_pch_default OFF)
else()
  set(agent_pch_default ON)
endif()
option(AGENT_PCH "parse the heavy third-party headers once per build (g++)" ${agent_pch_default})
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT AGENT_FUZZ))
  set(AGENT_PCH OFF)
endif()

set(AGENT_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <utility> <variant>
  <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <boost/asio/as_tuple.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>)
set(AGENT_PCH_TEST_HEADERS ${AGENT_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# The two donors: object libraries of one empty source whose only product is the header.
function(agent_add_pch_donors)
  if(NOT AGENT_PCH)
    return()
  endif()
  set(anchor ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  add_library(agent_pch OBJECT ${anchor})
  target_link_libraries(agent_pch PRIVATE Threads::Threads Boost::headers fmt::fmt nlohmann_json::nlohmann_json
                                          agent_warnings)
  target_precompile_headers(agent_pch PRIVATE ${AGENT_PCH_HEADERS})
  if(TARGET GTest::gmock)
    add_library(agent_pch_test OBJECT ${anchor})
    target_link_libraries(agent_pch_test PRIVATE Threads::Threads Boost::headers fmt::fmt nlohmann_json::nlohmann_json
                                                 GTest::gmock agent_warnings)
    # Compiled as the tests are: g++ refuses a header made at another optimisation level.
    target_compile_options(agent_pch_test PRIVATE ${AGENT_TEST_CXX_FLAGS})
    target_precompile_headers(agent_pch_test PRIVATE ${AGENT_PCH_TEST_HEADERS})
  endif()
endfunction()

# Gives every library and executable defined in `dir` and below one of the two headers: the test
# one to those that link GoogleTest, the other to the rest. The generated protocol code is left
# as it is.
function(agent_use_pch_below dir)
  if(NOT AGENT_PCH)
    return()
  endif()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    agent_use_pch_below(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "^agent_(pch|proto)")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "GTest::" AND TARGET agent_pch_test)
      target_precompile_headers(${t} REUSE_FROM agent_pch_test)
    else()
      target_precompile_headers(${t} REUSE_FROM agent_pch)
    endif()
  endforeach()
endfunction()
