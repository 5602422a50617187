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

set(TARNEL_SANITIZER_FLAGS)
if(TARNEL_FUZZ)
  # Libraries under the fuzzers: coverage for libFuzzer, faults for the sanitizers.
  set(TARNEL_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
elseif(TARNEL_SANITIZE)
  # UBSan's null, alignment and pointer-overflow checks instrument every
  # member access and pointer step: measured on the heaviest files they are
  # 30-40% of the instrumented compile time. A null access still stops the run
  # under AddressSanitizer with its stack, and this processor takes unaligned
  # accesses; every other undefined-behaviour check stays.
  set(TARNEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # g++ 12 reports false maybe-uninitialized warnings on moved std::variant
  # payloads once the sanitizers change inlining.
  list(APPEND TARNEL_WARNINGS -Wno-maybe-uninitialized)
endif()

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
# alone (their flags are their own).
option(TARNEL_UNITY "Compile each target's files in unity batches" ON)
set(TARNEL_UNITY_BATCH 16 CACHE STRING "Files per unity batch")

function(tarnel_unity target)
  if(TARNEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNEL_UNITY_BATCH})
  endif()
endfunction()

function(tarnel_target_defaults target)
  target_compile_options(${target} PRIVATE ${TARNEL_WARNINGS} ${TARNEL_SANITIZER_FLAGS} ${TARNEL_COMPILER_SPEED_FLAGS})
  target_link_options(${target} PRIVATE ${TARNEL_SANITIZER_FLAGS})
  # The sanitizer build exists to find faults, not to be fast: -Og keeps
  # every check and compiles the instrumented libraries in two thirds of the
  # time of -O1 (a fifth off the whole tree). It also inlines less: a
  # header's inline function stays a call, so two different definitions
  # under one name, which the linker merges into one, give wrong results
  # here rather than only in some other build.
  if(TARNEL_SANITIZE)
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# Test translation units are heavy on templates and light on hot loops: a lower
# optimisation level cuts their compile time (a third under the sanitizers)
# while the code under test keeps its own level.
function(tarnel_test_code_defaults target)
  if(TARNEL_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  else()
    target_compile_options(${target} PRIVATE -O1)
  endif()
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

# The target that owns the libraries' precompiled header.
function(tarnel_library_pch target)
  if(NOT TARNEL_PCH)
    return()
  endif()
  if(NOT TARGET tarnel_pch)
    file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/pch/library_pch.cpp" CONTENT "")
    add_library(tarnel_pch OBJECT "${PROJECT_BINARY_DIR}/pch/library_pch.cpp")
    tarnel_target_defaults(tarnel_pch)
    target_precompile_headers(tarnel_pch PRIVATE ${TARNEL_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM tarnel_pch)
endfunction()

# The same for the test executables; an executable of its own because they
# compile as position-independent executables, not as library code.
function(tarnel_test_pch target)
  if(NOT TARNEL_PCH)
    return()
  endif()
  if(NOT TARGET tarnel_test_pch)
    file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/pch/test_pch.cpp" CONTENT "int main() { return 0; }\n")
    add_executable(tarnel_test_pch "${PROJECT_BINARY_DIR}/pch/test_pch.cpp")
    target_link_libraries(tarnel_test_pch PRIVATE GTest::gtest)
    tarnel_target_defaults(tarnel_test_pch)
    tarnel_test_code_defaults(tarnel_test_pch)
    target_precompile_headers(tarnel_test_pch PRIVATE ${TARNEL_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM tarnel_test_pch)
endfunction()

# tarnel_library(<name> DEPS <targets...>)
# Builds src/<name> into the static library tarnel_<name>; headers are included
# as "<name>/<file>.h" from the src root.
function(tarnel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(srcs)
    add_library(tarnel_${name} STATIC ${srcs})
    tarnel_apply_isa_flags(${srcs})
    target_include_directories(tarnel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tarnel_${name} PUBLIC ${ARG_DEPS})
    tarnel_target_defaults(tarnel_${name})
    tarnel_library_pch(tarnel_${name})
    tarnel_unity(tarnel_${name})
    target_link_options(tarnel_${name} INTERFACE ${TARNEL_SANITIZER_FLAGS})
  else()
    add_library(tarnel_${name} INTERFACE)
    target_include_directories(tarnel_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tarnel_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tarnel_test_dir(<library> DEPS <targets...> [LABELS <labels...>])
# One GoogleTest executable per library's test folder.
function(tarnel_test_dir name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  tarnel_apply_isa_flags(${srcs})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  tarnel_target_defaults(test_${name})
  tarnel_test_code_defaults(test_${name})
  tarnel_test_pch(test_${name})
  tarnel_unity(test_${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()
