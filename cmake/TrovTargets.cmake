# Helpers shared by every target: sources are found by glob so that a new
# file needs no edit here, and the link rule keeps Qt out of the core.

function(trov_glob_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
    ${dir}/*.cpp ${dir}/*.hpp)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# trov_automoc(target): Qt's moc for the target's sources. With Ninja the
# scan runs again only when a file it saw last time changes, so a source
# added to an existing build folder went unscanned and its Q_OBJECT classes
# did not link. The sources are listed at each configure; when the list
# differs from the last, the scan's stamp is removed so that it runs again.
function(trov_automoc target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  get_target_property(sources ${target} SOURCES)
  list(SORT sources)
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${target}_moc_sources.txt)
  set(before "")
  if(EXISTS ${listed})
    file(READ ${listed} before)
  endif()
  if(NOT before STREQUAL "${sources}")
    file(WRITE ${listed} "${sources}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
  endif()
endfunction()

# trov_include_root(target folder): the headers of Sources/<folder> are
# included as "<folder>/…" by the target and by what links it, and by
# nothing else. The root is a folder of the build tree holding one link,
# <folder> → Sources/<folder>, so a target cannot reach the headers of a
# library it does not link (scripts/check-include-layers keeps the order).
function(trov_include_root target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/Sources/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# The core libraries and the extension must never link Qt, and the design
# system never the application. Checked after the whole project is
# configured, so a stray target_link_libraries anywhere fails the configure
# step.
function(trov_forbid_qt target)
  set_property(GLOBAL APPEND PROPERTY TROV_QT_FREE_TARGETS ${target})
endfunction()

# trov_forbid_link(target library): neither the target nor anything it
# links, however far down, links `library`.
function(trov_forbid_link target library)
  set_property(GLOBAL APPEND PROPERTY TROV_FORBIDDEN_LINKS "${target}>${library}")
endfunction()

# Everything `target` links, however far down, in `out`.
function(trov_linked_closure target out)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(TARGET ${current})
      get_target_property(aliased ${current} ALIASED_TARGET)
      if(aliased)
        list(APPEND pending ${aliased})
      endif()
      get_target_property(libs ${current} LINK_LIBRARIES)
      get_target_property(ilibs ${current} INTERFACE_LINK_LIBRARIES)
      foreach(lib IN LISTS libs ilibs)
        if(lib AND NOT lib MATCHES "-NOTFOUND$")
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
          list(APPEND pending ${lib})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(trov_check_link_rules)
  get_property(targets GLOBAL PROPERTY TROV_QT_FREE_TARGETS)
  foreach(target IN LISTS targets)
    trov_linked_closure(${target} linked)
    foreach(current IN LISTS linked)
      if(current MATCHES "^Qt[0-9]*::" OR current MATCHES "(^|[/ -])Qt[0-9]*(Core|Gui|Widgets)")
        message(FATAL_ERROR "${target} must not link Qt (found ${current})")
      endif()
    endforeach()
  endforeach()
  get_property(pairs GLOBAL PROPERTY TROV_FORBIDDEN_LINKS)
  foreach(pair IN LISTS pairs)
    string(REPLACE ">" ";" pair "${pair}")
    list(GET pair 0 target)
    list(GET pair 1 library)
    trov_linked_closure(${target} linked)
    if(library IN_LIST linked)
      message(FATAL_ERROR "${target} must not link ${library}")
    endif()
  endforeach()
endfunction()

# One GoogleTest binary per library, each test registered with CTest.
# LOCK names a resource its tests take one at a time (ctest's RESOURCE_LOCK);
# QT precompiles the Qt Widgets headers too; ALONE names files (relative to
# DIR) compiled by themselves (see trov_unity_batches); SKIP names files
# (relative to DIR) a library of their own compiles.
function(trov_add_test_binary name)
  cmake_parse_arguments(ARG "QT" "DIR;LOCK" "LIBS;ALONE;SKIP" ${ARGN})
  trov_glob_sources(srcs ${ARG_DIR})
  foreach(skipped IN LISTS ARG_SKIP)
    list(REMOVE_ITEM srcs ${ARG_DIR}/${skipped})
  endforeach()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} TrovTestSupport GTest::gmock GTest::gtest_main)
  # The binaries share one precompiled header: the first with Qt and the
  # first without make it.
  set(qt "")
  if(ARG_QT)
    set(qt QT)
  endif()
  get_property(maker GLOBAL PROPERTY TROV_TEST_PCH${qt})
  if(maker)
    trov_precompile(${name} REUSE_FROM ${maker})
  else()
    trov_precompile(${name} GTEST ${qt})
    set_property(GLOBAL PROPERTY TROV_TEST_PCH${qt} ${name})
  endif()
  trov_unity_batches(${name} ALONE ${ARG_ALONE})
  set(properties ENVIRONMENT "TROV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
