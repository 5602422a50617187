# Shared build conventions: warnings, sanitizers and per-ISA compile flags.
#
# Every library globs its own sources so that adding a file needs no CMake edit.
# ISA-specific code lives in files whose name ends in an ISA suffix; those files,
# and only those, are compiled with the matching instruction-set flags. The rest
# of the code must run on any x86-64 CPU, so nothing uses -march=native.

set(TARNEL_WARNINGS -Wall -Wextra)
if(TARNEL_WERROR)
  list(APPEND TARNEL_WARNINGS -Werror)
endif()

# Flags of the sanitizer pass, and of the libraries under the fuzzers.
if(TARNEL_FUZZ)
  # Libraries under the fuzzers: coverage for libFuzzer, faults for the sanitizers.
  set(TARNEL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
endif()
# UBSan's null, alignment and pointer-overflow checks instrument every member
# access and pointer step: measured on the heaviest files they are 30-40% of
# the instrumented compile time. A null access still stops the run under
# AddressSanitizer with its stack, and this processor takes unaligned
# accesses; every other undefined-behaviour check stays.
set(TARNEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# suffix -> flags. Longest suffixes first so that _avx512bf16 wins over _avx512.
set(TARNEL_ISA_SUFFIXES avx512bf16 avx512vnni avx512 avxvnni amx avx2)
set(TARNEL_ISA_FLAGS_avx2       -mavx2 -mfma -mf16c)
set(TARNEL_ISA_FLAGS_avxvnni    -mavx2 -mfma -mf16c -mavxvnni)
set(TARNEL_ISA_FLAGS_avx512     -mavx2 -mfma -mf16c -mavx512f -mavx512bw -mavx512vl -mavx512dq)
set(TARNEL_ISA_FLAGS_avx512vnni -mavx2 -mfma -mf16c -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx512vnni)
set(TARNEL_ISA_FLAGS_avx512bf16 -mavx2 -mfma -mf16c -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx512bf16)
set(TARNEL_ISA_FLAGS_amx        -mavx2 -mfma -mf16c -mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx512vnni -mamx-tile -mamx-int8)

function(tarnel_apply_isa_flags)
  foreach(src IN LISTS ARGN)
    get_filename_component(stem "${src}" NAME_WE)
    foreach(sfx IN LISTS TARNEL_ISA_SUFFIXES)
      if(stem MATCHES "_${sfx}$")
        # No contraction of a*b+c into FMA: vector paths must round exactly as
        # their scalar oracles, which cannot use FMA on baseline x86-64. The
        # precompiled header, built without these flags, is invalid here.
        set_source_files_properties("${src}" PROPERTIES COMPILE_OPTIONS "${TARNEL_ISA_FLAGS_${sfx}};-ffp-contract=off"
                                    SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
        break()
      endif()
    endforeach()
  endforeach()
endfunction()

# g++ first collects its garbage when its heap reaches 128 MB; the
# template-heavy files here grow to several hundred, and collecting from 512 MB
# on cuts a tenth of their compile time for more memory per compile. The code
# generated is the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TARNEL_COMPILER_SPEED_FLAGS --param=ggc-min-heapsize=524288)
endif()

# Unity builds: a target's files compile in batches, each batch one
# translation unit. Most files here are small and spend their compile time on
# the same headers and the same template instantiations (gtest, the tensor
# views, std::expected of the error types), which a batch parses and
# generates once: measured on this tree, a third to two thirds less CPU time
# per library. A file's own anonymous-namespace names therefore share a scope
# with its batch's other files and must not collide. ISA-flagged files compile
# alone (their flags are their own). Batches of 32 rather than 16 took 13% less
# CPU time for the provider's library (fewer batches parse the same headers).
option(TARNEL_UNITY "Compile each target's files in unity batches" ON)
set(TARNEL_UNITY_BATCH 32 CACHE STRING "Files per unity batch")

function(tarnel_unity target)
  if(TARNEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNEL_UNITY_BATCH})
  endif()
endfunction()

function(tarnel_target_defaults target)
  target_compile_options(${target} PRIVATE ${TARNEL_WARNINGS} ${TARNEL_FUZZ_FLAGS} ${TARNEL_COMPILER_SPEED_FLAGS})
  target_link_options(${target} PRIVATE ${TARNEL_FUZZ_FLAGS})
endfunction()

# The sanitizer pass (TARNEL_SANITIZE): every library is built a second time,
# instrumented, as tarnel_<name>_san, and every test executable is linked a
# second time, from the same compiled test code, against those, as
# test_<name>_san. The test code itself is compiled once: the checks that
# matter are those of the product's code, and compiling the tests twice was
# half of the sanitizer build. A target's sanitized twin is named by
# tarnel_san_name().
#
# The sanitized libraries compile at -Og: it keeps every check and compiles in
# two thirds of the time of -O1. It also inlines less: a header's inline
# function stays a call, so two different definitions under one name, which
# the linker merges into one, give wrong results here rather than only in some
# other build.
function(tarnel_sanitized target)
  target_compile_options(${target} PRIVATE ${TARNEL_WARNINGS} ${TARNEL_SANITIZER_FLAGS} ${TARNEL_COMPILER_SPEED_FLAGS}
                         -Og
                         # g++ 12 reports false maybe-uninitialized warnings on
                         # moved std::variant payloads once the sanitizers
                         # change inlining.
                         -Wno-maybe-uninitialized)
  target_link_options(${target} PRIVATE ${TARNEL_SANITIZER_FLAGS})
endfunction()

# out = the dependency list with each project library replaced by its
# sanitized twin; other dependencies (oneTBB, threads, gtest) stay.
function(tarnel_san_deps out)
  set(result)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^tarnel_" AND TARGET ${dep}_san)
      list(APPEND result ${dep}_san)
    else()
      list(APPEND result ${dep})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Test translation units are heavy on templates and light on hot loops: a lower
# optimisation level cuts their compile time (a third under the sanitizers)
# while the code under test keeps its own level.
function(tarnel_test_code_defaults target)
  target_compile_options(${target} PRIVATE -O1)
endfunction()

# Precompiled headers. Every file parses the same standard headers, and every
# test file gtest as well: a third of a second per library file and most of a
# second per test file before their own code starts.
# One header per kind of target, built once and shared: all libraries compile
# with the same flags, and so do all test executables. Only system headers go
# in, so that editing a project header never rebuilds everything.
set(TARNEL_PCH_HEADERS <algorithm> <array> <atomic> <cmath> <cstddef> <cstdint> <cstring>
    <expected> <functional> <limits> <memory> <mutex> <optional> <ostream> <span> <string>
    <string_view> <type_traits> <unordered_map> <utility> <variant> <vector>)
set(TARNEL_TEST_PCH_HEADERS <gtest/gtest.h> ${TARNEL_PCH_HEADERS} <bit> <filesystem> <map>
    <random> <set> <thread>)

# The libraries' precompiled header, one per kind of library: the plain
# ones, and the sanitized twins (their flags differ).
function(tarnel_library_pch target sanitized)
  if(NOT TARNEL_PCH)
    return()
  endif()
  if(sanitized)
    set(pch tarnel_pch_san)
  else()
    set(pch tarnel_pch)
  endif()
  if(NOT TARGET ${pch})
    file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/pch/library_pch.cpp" CONTENT "")
    add_library(${pch} OBJECT "${PROJECT_BINARY_DIR}/pch/library_pch.cpp")
    if(sanitized)
      tarnel_sanitized(${pch})
    else()
      tarnel_target_defaults(${pch})
    endif()
    target_precompile_headers(${pch} PRIVATE ${TARNEL_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# The same for the test code, compiled as object libraries too, with its own
# headers and level.
function(tarnel_test_pch target)
  if(NOT TARNEL_PCH)
    return()
  endif()
  if(NOT TARGET tarnel_test_pch)
    file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/pch/test_pch.cpp" CONTENT "")
    add_library(tarnel_test_pch OBJECT "${PROJECT_BINARY_DIR}/pch/test_pch.cpp")
    target_link_libraries(tarnel_test_pch PRIVATE GTest::gtest)
    tarnel_target_defaults(tarnel_test_pch)
    tarnel_test_code_defaults(tarnel_test_pch)
    target_precompile_headers(tarnel_test_pch PRIVATE ${TARNEL_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM tarnel_test_pch)
endfunction()

# tarnel_library(<name> DEPS <targets...>)
# Builds src/<name> into the static library tarnel_<name>; headers are included
# as "<name>/<file>.h" from the src root. With TARNEL_SANITIZE, also its
# sanitized twin tarnel_<name>_san.
function(tarnel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  tarnel_san_deps(san_deps ${ARG_DEPS})
  if(srcs)
    tarnel_apply_isa_flags(${srcs})
    add_library(tarnel_${name} STATIC ${srcs})
    target_include_directories(tarnel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tarnel_${name} PUBLIC ${ARG_DEPS})
    tarnel_target_defaults(tarnel_${name})
    tarnel_library_pch(tarnel_${name} FALSE)
    tarnel_unity(tarnel_${name})
    target_link_options(tarnel_${name} INTERFACE ${TARNEL_FUZZ_FLAGS})
    if(TARNEL_SANITIZE)
      add_library(tarnel_${name}_san STATIC EXCLUDE_FROM_ALL ${srcs})
      target_include_directories(tarnel_${name}_san PUBLIC "${PROJECT_SOURCE_DIR}/src")
      target_link_libraries(tarnel_${name}_san PUBLIC ${san_deps})
      tarnel_sanitized(tarnel_${name}_san)
      tarnel_library_pch(tarnel_${name}_san TRUE)
      tarnel_unity(tarnel_${name}_san)
      target_link_options(tarnel_${name}_san INTERFACE ${TARNEL_SANITIZER_FLAGS})
    endif()
  else()
    add_library(tarnel_${name} INTERFACE)
    target_include_directories(tarnel_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tarnel_${name} INTERFACE ${ARG_DEPS})
    if(TARNEL_SANITIZE)
      add_library(tarnel_${name}_san INTERFACE)
      target_include_directories(tarnel_${name}_san INTERFACE "${PROJECT_SOURCE_DIR}/src")
      target_link_libraries(tarnel_${name}_san INTERFACE ${san_deps})
    endif()
  endif()
endfunction()

# tarnel_test_dir(<library> DEPS <targets...> [LABELS <labels...>] [ENVIRONMENT <k=v...>]
#                 [SAN_ENVIRONMENT <k=v...>] [SAN_SHARDS <n>])
# One GoogleTest executable per library's test folder, test_<library>, its
# code compiled once into test_<library>_objects (set a folder's compile
# definitions there). With TARNEL_SANITIZE the same objects are linked again
# against the sanitized libraries as test_<library>_san, whose tests carry the
# label "sanitize" and their names the prefix "san.". ENVIRONMENT is set for
# both executables' tests, SAN_ENVIRONMENT for the sanitized ones' only (where
# they find the sanitized plug-ins, say).
#
# The release pass runs every test in a process of its own. The sanitized
# executable runs as SAN_SHARDS processes (default 1), each one of GoogleTest's
# shards of its tests: a sanitized process's start and its leak scan at exit
# cost 0.2-0.4 CPU-s, which, paid once per test, was a third of the pass. A
# shard fails as a whole and its output names the failing tests. A test that
# must start in a fresh process (it reads the environment once per process,
# say) runs its body in a child (tests/support/child_process.h).
function(tarnel_test_dir name)
  cmake_parse_arguments(ARG "" "SAN_SHARDS" "DEPS;LABELS;ENVIRONMENT;SAN_ENVIRONMENT" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  tarnel_apply_isa_flags(${srcs})
  add_library(test_${name}_objects OBJECT ${srcs})
  # Usage requirements only (include paths, definitions): object libraries link nothing.
  target_link_libraries(test_${name}_objects PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  target_include_directories(test_${name}_objects PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  tarnel_target_defaults(test_${name}_objects)
  tarnel_test_code_defaults(test_${name}_objects)
  tarnel_test_pch(test_${name}_objects)
  tarnel_unity(test_${name}_objects)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()

  add_executable(test_${name} $<TARGET_OBJECTS:test_${name}_objects>)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_link_options(test_${name} PRIVATE ${TARNEL_FUZZ_FLAGS})
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600 ENVIRONMENT "${ARG_ENVIRONMENT}")
  if(TARNEL_SANITIZE)
    tarnel_san_deps(san_deps ${ARG_DEPS})
    add_executable(test_${name}_san EXCLUDE_FROM_ALL $<TARGET_OBJECTS:test_${name}_objects>)
    target_link_libraries(test_${name}_san PRIVATE ${san_deps} GTest::gtest GTest::gtest_main GTest::gmock)
    target_link_options(test_${name}_san PRIVATE ${TARNEL_SANITIZER_FLAGS})
    add_dependencies(tarnel_sanitize test_${name}_san)
    set(san_env ${ARG_ENVIRONMENT} ${ARG_SAN_ENVIRONMENT})
    if(NOT ARG_SAN_SHARDS)
      set(ARG_SAN_SHARDS 1)
    endif()
    math(EXPR last "${ARG_SAN_SHARDS} - 1")
    foreach(shard RANGE ${last})
      set(test san.test_${name}.shard${shard}of${ARG_SAN_SHARDS})
      add_test(NAME ${test} COMMAND test_${name}_san)
      set_tests_properties(${test} PROPERTIES LABELS "sanitize;${ARG_LABELS}" TIMEOUT 1800
                           ENVIRONMENT "${san_env};GTEST_TOTAL_SHARDS=${ARG_SAN_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  endif()
endfunction()

# The sanitizer pass's targets are not part of `all`: `ninja tarnel_sanitize`
# builds them.
if(TARNEL_SANITIZE AND NOT TARGET tarnel_sanitize)
  add_custom_target(tarnel_sanitize)
endif()
