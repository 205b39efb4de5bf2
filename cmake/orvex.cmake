# Project-wide compile settings and the helpers every module uses.

add_compile_options(-Wall -Wextra)

if(SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, address or thread")
endif()
if(FUZZ)
  # Coverage instrumentation for everything the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Test and fuzz targets collect into the "tests" target (see the root CMakeLists.txt),
# so each configuration builds just what it runs.
set_property(GLOBAL PROPERTY ORVEX_TEST_TARGETS "")

# orvex_module(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per module; headers are included by their path from the project root
# (for example "llhist/histogram.h").
function(orvex_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${M_PUBLIC_DEPS})
  endif()
endfunction()

# orvex_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest binary per module, registered as one ctest test. The label "tsan"
# marks suites of concurrency code that also run under ThreadSanitizer.
function(orvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  # The fuzz configuration builds only fuzz targets; the ThreadSanitizer one only
  # the suites labelled "tsan".
  if(FUZZ OR (SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST T_LABELS))
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVEX_TEST_TARGETS ${name})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 300)
endfunction()

# orvex_fuzz(<name> SOURCES ... DEPS ... [RUNS n])
# libFuzzer target; under FUZZ=ON it is built with clang and run for a fixed number
# of iterations as a ctest test, so a crash fails the build.
function(orvex_fuzz name)
  cmake_parse_arguments(F "" "RUNS" "SOURCES;DEPS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 200000)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVEX_TEST_TARGETS ${name})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_test(NAME ${name} COMMAND ${name} -runs=${F_RUNS} -seed=1 -max_len=4096)
  set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 600)
endfunction()
