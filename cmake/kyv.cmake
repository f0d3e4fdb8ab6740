# Shared build rules for the components. Each component globs its own sources,
# so adding a file never touches a shared CMake file.

# g++ 12 reports false array-bounds, stringop and restrict warnings on inlined vector code.
set(KYV_WARNINGS -Wall -Wextra -Werror -Wshadow -Wmissing-declarations -Wvla -Wformat=2
    -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
# Designated initialisers in tests and benchmarks leave fields out on purpose.
set(KYV_TEST_WARNINGS ${KYV_WARNINGS} -Wno-missing-field-initializers)
# Test code (tests; the doubles, see testing/) needs no optimisation and no debug information: -O0 -g0
# compiles it markedly faster, the work of a test is done by the code under test, and assertions
# name their own file and line. The code under test keeps its own flags.
set(KYV_TEST_CODE_FLAGS -O0 -g0)
# In the sanitized tree the undefined-behaviour checks are for the code under test: compiled into
# test code they cost a third of its compile time and check only the tests' own arithmetic.
# Test code keeps the address checks.
if(KYV_SANITIZE)
  list(APPEND KYV_TEST_CODE_FLAGS -fno-sanitize=undefined)
endif()
# The sources of a target share most of their headers, so they are compiled up to 32 files at a
# time as one unit: each unit pays for the standard library, gtest, fmt and the JSON and HTTP
# headers once, and the template code they share is made once: about an eighth less compiling
# than units of 8. Names at file scope must therefore differ across a target's files.
# The cryptographic library is left out: its vector kernels switch instruction sets per file.
set(KYV_UNITY_BATCH 32 CACHE STRING "Sources compiled together as one unit (1 turns it off)")
function(kyv_unity target)
  if(KYV_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KYV_UNITY_BATCH})
  endif()
endfunction()

# kyv_runs(TARGET <programs...>): TARGET starts these programs, so building it builds them.
# Unlike add_dependencies this holds back only the link, not the compiling, which would otherwise
# wait for every library the programs link. On a static library it holds back what links it.
function(kyv_runs target)
  get_target_property(_type ${target} TYPE)
  set(_property LINK_DEPENDS)
  if(_type STREQUAL "STATIC_LIBRARY")
    set(_property INTERFACE_LINK_DEPENDS)
  endif()
  foreach(_program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY ${_property} $<TARGET_FILE:${_program}>)
  endforeach()
endfunction()

# kyv_library(NAME DEPS <targets...> [CRYPTO])
# Builds NAME from src/*.cpp with include/ public. CRYPTO forces -O2 in every build type.
function(kyv_library name)
  cmake_parse_arguments(ARG "CRYPTO" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KYV_WARNINGS})
  if(ARG_CRYPTO)
    target_compile_options(${name} PRIVATE -O2)
  else()
    kyv_unity(${name})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kyv_tests(NAME DEPS <targets...> [SHARED_WORLD <suites...>])
# One GoogleTest binary per component from tests/*.cpp; each test is registered with CTest and
# runs in a process of its own. A SHARED_WORLD suite builds one world for all its tests
# (SetUpTestSuite): it is registered whole, as "<suite>.*", so that the world is built once and
# not once per test (under the sanitizers that was most of such a suite's time).
function(kyv_tests name)
  if(NOT KYV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SHARED_WORLD" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_compile_options(${name} PRIVATE ${KYV_TEST_WARNINGS} ${KYV_TEST_CODE_FLAGS})
  kyv_unity(${name})
  target_compile_definitions(${name} PRIVATE
    KYV_VECTORS_DIR="${KYV_VECTORS_DIR}"
    KYV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/testing/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kyv_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  set(_whole "")
  foreach(_suite IN LISTS ARG_SHARED_WORLD)
    list(APPEND _whole "${_suite}.*")
    add_test(NAME "${_suite}.*" COMMAND ${name} "--gtest_filter=${_suite}.*")
    # A suite renamed or mistyped here would otherwise pass by running nothing.
    set_tests_properties("${_suite}.*" PROPERTIES TIMEOUT 600 FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
  endforeach()
  set(_apart "")
  if(_whole)
    list(JOIN _whole ":" _apart)
    set(_apart TEST_FILTER "-${_apart}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 ${_apart})
endfunction()

# kyv_test_costs(NAME <test> <seconds> ...): the longest tests of the binary NAME, with roughly
# what each takes under the sanitizers. ctest starts the costliest tests first, but a fresh tree
# (as CI builds) has no times of earlier runs, so without these a long test drawn last ends the
# run alone. ctest passes over a name it no longer finds.
function(kyv_test_costs name)
  if(NOT TARGET ${name})
    return()
  endif()
  set(_text "")
  set(_args ${ARGN})
  while(_args)
    list(POP_FRONT _args _test _cost)
    string(APPEND _text "set_tests_properties([=[${_test}]=] PROPERTIES COST ${_cost})\n")
  endwhile()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_costs.cmake)
  file(WRITE ${_file} "${_text}")
  # After the discovered tests' own file, which defines them.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# kyv_benchmarks(NAME DEPS <targets...>): one Google Benchmark binary from bench/*.cpp (not run by CTest),
# compiled in units like the tests (a third of the time the client's took file by file).
function(kyv_benchmarks name)
  if(NOT KYV_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_compile_options(${name} PRIVATE ${KYV_TEST_WARNINGS} -O2)
  kyv_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# kyv_freed_memory_test(NAME SOURCE DEPS <targets...>): a test binary of its own for a source that
# includes kyv_testing/freed_scan.hpp, so the replaced operator new and delete touch no other test.
function(kyv_freed_memory_test name source)
  if(NOT KYV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${KYV_TEST_WARNINGS} ${KYV_TEST_CODE_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kyv_testsupport GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# kyv_memory_probe(NAME SOURCE DEPS <targets...>): a program run by hand that reports peak memory
# (VmHWM); built with the benchmarks.
function(kyv_memory_probe name source)
  if(NOT KYV_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${KYV_TEST_WARNINGS} -O2)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/include)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
