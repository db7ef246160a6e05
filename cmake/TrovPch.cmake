# Precompiled headers: the outside headers that most files of a target parse
# again and again (the standard library, the JSON library, GoogleTest, Qt
# Widgets) are parsed once per target. Only outside headers go in, never the
# project's own, so a file that forgets an include of ours still fails. Build
# once with -DTROV_PCH=OFF to check that every file includes what it uses.
option(TROV_PCH "Precompile the outside headers each target uses most" ON)

set(TROV_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
  <deque> <exception> <filesystem> <fstream> <functional> <iomanip> <limits>
  <list> <map> <memory> <mutex> <optional> <semaphore> <set> <span> <sstream>
  <stdexcept> <stop_token> <string> <string_view> <system_error> <thread>
  <tuple> <type_traits> <unordered_map> <utility> <variant> <vector>)
set(TROV_PCH_JSON <nlohmann/json.hpp>)
set(TROV_PCH_GTEST <gtest/gtest.h>)
set(TROV_PCH_QT
  <QApplication> <QColor> <QHBoxLayout> <QLabel> <QLineEdit> <QPainter>
  <QPainterPath> <QString> <QTimer> <QVBoxLayout> <QWidget>)

# ccache declines to cache a compile that uses a precompiled header unless
# told that the header's macros and time stamps may be trusted; without this
# every such compile would run again on each rebuild.
if(TROV_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
  set(sloppiness pch_defines,time_macros,include_file_mtime,include_file_ctime)
  if(DEFINED ENV{CCACHE_SLOPPINESS})
    string(PREPEND sloppiness "$ENV{CCACHE_SLOPPINESS},")
  endif()
  set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${sloppiness} ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# trov_precompile(target [JSON] [GTEST] [QT] [REUSE_FROM other]): the
# standard library headers and the named groups, for one target; or the
# header another target made with the same groups and the same macros (a
# header is about 100-170 MB, so targets share one where they can).
function(trov_precompile target)
  cmake_parse_arguments(ARG "JSON;GTEST;QT" "REUSE_FROM" "" ${ARGN})
  if(NOT TROV_PCH)
    return()
  endif()
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
  else()
    set(headers ${TROV_PCH_STD})
    foreach(group JSON GTEST QT)
      if(ARG_${group})
        list(APPEND headers ${TROV_PCH_${group}})
      endif()
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
  # GCC 12 loses the system-header mark of locations read from a
  # precompiled header and then reports its own std::string inlines as
  # out of bounds; the build with TROV_PCH=OFF keeps these checks.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()

# A test binary's files are compiled eight to a unit, so the headers are
# parsed once for eight files. Names at file scope (anonymous namespaces,
# static helpers, aliases) must then differ between the files of a unit; a
# file named in `alone` is compiled by itself. Units are counted over every
# file, so setting one file apart leaves the others' units as they were.
option(TROV_UNITY_TESTS "Compile each test binary's files several to a unit" ON)

function(trov_unity_batches target)
  cmake_parse_arguments(ARG "" "" "ALONE" ${ARGN})
  if(NOT TROV_UNITY_TESTS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(SORT sources)
  set(index 0)
  foreach(source IN LISTS sources)
    math(EXPR unit "${index} / 8")
    math(EXPR index "${index} + 1")
    set(alone FALSE)
    foreach(name IN LISTS ARG_ALONE)
      if(source MATCHES "/${name}$")
        set(alone TRUE)
      endif()
    endforeach()
    if(NOT alone)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP ${target}_${unit})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
