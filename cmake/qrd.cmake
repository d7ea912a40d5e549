# Project-wide build helpers. Every module is one static library linked only to
# what it may use; tests and fuzzers are registered through the functions here.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(QRD_WARNINGS -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
  list(APPEND QRD_WARNINGS -Wno-mismatched-new-delete)
endif()
if(QRD_WERROR)
  list(APPEND QRD_WARNINGS -Werror)
endif()

if(QRD_SANITIZE)
  add_compile_options(-fsanitize=${QRD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QRD_SANITIZE})
  if(QRD_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit coroutines with the function-type check
    # ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
  if(QRD_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are fine under TSan; g++ warns about every one of them.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(QRD_FUZZ)
  # Coverage instrumentation for every object, so libFuzzer sees the libraries
  # it drives; only the harnesses link libFuzzer itself (qrd_add_fuzzer).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# qrd_add_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(qrd_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QRD_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# qrd_add_test(name SOURCES ... LIBS ... [LABELS unit;tsan] [ENV K=V] [TIMEOUT s])
# ENV takes one variable (the discovery script cannot pass a list).
# Tiers are labels: unit, integration, x11, ui, e2e; "tsan" also runs it under TSan.
# Registers a GoogleTest binary with CTest; tests are discovered one by one.
function(qrd_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QRD_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # The discovery script cannot take list values: the tier is the first label,
  # and "tsan" puts the binary on the list that the TSan run executes.
  list(FIND A_LABELS tsan tsan_at)
  if(NOT tsan_at EQUAL -1)
    set_property(GLOBAL APPEND PROPERTY QRD_TSAN_TESTS $<TARGET_FILE:${name}>)
    list(REMOVE_ITEM A_LABELS tsan)
  endif()
  list(GET A_LABELS 0 tier)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${tier} TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${A_ENV}")
  add_dependencies(qrd_tests ${name})
endfunction()

# qrd_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target, built only with QRD_FUZZ.
function(qrd_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QRD_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  # scripts/test runs every binary in this folder for a bounded time.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(qrd_fuzzers ${name})
endfunction()

add_custom_target(qrd_tests)
add_custom_target(qrd_fuzzers)

# Adds every subdirectory of the calling directory that has a CMakeLists.txt,
# in name order, so modules and test folders join the build by existing.
function(qrd_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# qrd_add_pytest(name DIR dir [LABELS ...] [ENV K=V ...] [TIMEOUT s]): a pytest folder, run by
# Debian's /usr/bin/python3 (its aiohttp, websockets and pytest), not whatever python3 is first on PATH;
# as one CTest test, run from the build tree's root with QRD_BUILD_DIR set.
function(qrd_add_pytest name)
  cmake_parse_arguments(A "" "DIR;TIMEOUT" "LABELS;ENV;DEPENDS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${A_DIR}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QRD_BUILD_DIR=${CMAKE_BINARY_DIR};QRD_SOURCE_DIR=${PROJECT_SOURCE_DIR};${A_ENV}")
endfunction()
