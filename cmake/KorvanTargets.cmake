# Helpers that give every top-level folder the same shape:
#   <dir>/include/<target>/...   public headers
#   <dir>/src/**.cpp             sources; files ending in _test.cpp or _uitest.cpp are tests
# Sources are globbed so that adding a file needs no edit here.

# CTest starts a test program once per test. Linked position-dependent, a test
# program's millions of relative relocations are resolved by the linker once
# instead of by the loader at every start (about three seconds of each start of
# the sanitizer build beside other builds). Test programs only: the shipped
# program stays position-independent.
function(korvan_fast_start target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# Precompiled headers: the system headers nearly every file reads (cmake/pch)
# are parsed once per target. ccache handles them only with the sloppiness
# set on its command line in CMakeLists.txt.
function(korvan_precompile target)
  if(KORVAN_PCH)
    set(_headers)
    foreach(_name IN LISTS ARGN)
      list(APPEND _headers ${PROJECT_SOURCE_DIR}/cmake/pch/${_name}.h)
    endforeach()
    target_precompile_headers(${target} PRIVATE ${_headers})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # Without the header's modification time in the precompiled form: a form
      # ccache hands back can be older than the header CMake writes anew, and
      # clang would refuse it.
      target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
endfunction()

# CTest starts a test program once per test case, and under the sanitizers an
# empty start of a large test program costs about a second of processor time
# (registering its instrumented globals, and the leak check's scan of them at
# exit), and a window test's several seconds more. The suites listed for a
# program in cmake/test-groups.txt, whose cases pass run together
# (scripts/check-suite-groups.sh), run as one test "<Suite>.*" in one process,
# or, with a shard count after the suite, as that many tests of a share of its
# cases each; every other case stays a test of its own. A failing case is still
# named in the group's output (a timed-out one by its last "[ RUN ]" line), and
# a listed suite that no longer exists, or a shard left without a case, fails
# instead of passing with no test run.
function(korvan_discover_tests target)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  # CTest starts every test through scripts/test-gate.sh, which in the test
  # command's run holds a test back while the machine is overloaded (and
  # elsewhere only starts it).
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/test-gate.sh)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/test-groups.txt _lines REGEX "^[^#]")
  set(_filter)
  foreach(_line IN LISTS _lines)
    separate_arguments(_fields UNIX_COMMAND "${_line}")
    list(GET _fields 0 _program)
    if(NOT _program STREQUAL target)
      continue()
    endif()
    list(GET _fields 1 _suite)
    list(LENGTH _fields _count)
    set(_shards 1)
    if(_count GREATER 2)
      list(GET _fields 2 _shards)
    endif()
    if(NOT _shards MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "cmake/test-groups.txt: '${_line}': the shard count must be a whole number of 1 or more")
    endif()
    # A suite too long for one process runs as k tests "<Suite>.*/<i>of<k>",
    # GoogleTest's own sharding dealing its cases out in turn, so that no case
    # name is needed here and a case added later lands in one of the shards.
    foreach(_index RANGE 1 ${_shards})
      if(_shards EQUAL 1)
        set(_name "${_suite}.*")
      else()
        set(_name "${_suite}.*/${_index}of${_shards}")
      endif()
      add_test(NAME "${_name}" COMMAND ${target} "--gtest_filter=${_suite}.*")
      set_tests_properties("${_name}" PROPERTIES
        FAIL_REGULAR_EXPRESSION "Running 0 tests" ${ARG_PROPERTIES})
      if(_shards GREATER 1)
        math(EXPR _shard_index "${_index} - 1")
        set_property(TEST "${_name}" APPEND PROPERTY ENVIRONMENT
          "GTEST_TOTAL_SHARDS=${_shards}" "GTEST_SHARD_INDEX=${_shard_index}")
      endif()
    endforeach()
    list(APPEND _filter "${_suite}.*")
  endforeach()
  set(_discover DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 NO_PRETTY_VALUES NO_PRETTY_TYPES)
  if(_filter)
    list(JOIN _filter ":" _filter)
    list(APPEND _discover TEST_FILTER "-${_filter}")
  endif()
  gtest_discover_tests(${target} ${_discover} PROPERTIES ${ARG_PROPERTIES})
endfunction()

function(korvan_library target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  set(_srcs ${_all})
  list(FILTER _srcs EXCLUDE REGEX "_(ui)?test\\.cpp$")
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    if(KORVAN_UNITY_LIBRARIES)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    endif()
    korvan_precompile(${target} common)
    target_include_directories(${target}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    # Headers only so far; becomes a static library once it has sources.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()

  if(KORVAN_TESTS)
    set(_tests ${_all})
    list(FILTER _tests INCLUDE REGEX "_test\\.cpp$")
    if(_tests)
      add_executable(${target}-tests ${_tests})
      target_include_directories(${target}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${target}-tests PRIVATE ${target} kesto-utils-testing GTest::gmock)
      korvan_fast_start(${target}-tests)
      korvan_precompile(${target}-tests common tests)
      korvan_discover_tests(${target}-tests
        PROPERTIES ENVIRONMENT "KORVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()

    # Tests that open windows or send synthetic input (files ending in _uitest.cpp)
    # each take one X server of the test run's pool (resource "xserver", one slot
    # per server; scripts/test.sh starts the servers and writes the pool).
    set(_uitests ${_all})
    list(FILTER _uitests INCLUDE REGEX "_uitest\\.cpp$")
    if(_uitests)
      add_executable(${target}-uitests ${_uitests})
      target_include_directories(${target}-uitests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${target}-uitests PRIVATE ${target} kesto-utils-testing GTest::gmock)
      korvan_fast_start(${target}-uitests)
      korvan_precompile(${target}-uitests common tests)
      korvan_discover_tests(${target}-uitests
        PROPERTIES
          ENVIRONMENT "KORVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
          RESOURCE_GROUPS "xserver:1"
          LABELS window)
    endif()
  endif()
endfunction()
