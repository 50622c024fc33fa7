# Build helpers shared by every module.

# Adds every directory below ROOT that holds a CMakeLists.txt (in path order).
function(corvane_add_module_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${d} ${CMAKE_BINARY_DIR}/${d})
  endforeach()
endfunction()

# corvane_library(NAME <name> [SOURCES <files>...] [DEPS <targets>...] [PAYLOADS <files>...]
#                 [ALONE <file names>...])
# Builds library corvane_<name> (alias corvane::<name>) from SOURCES, or when none are given
# from every .cpp in the current directory (a directory holding two libraries lists them).
# The files are compiled in groups (corvane_unity_sources); ALONE names those compiled alone.
# PAYLOADS are files embedded into the library; see corvane_embed.
function(corvane_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PAYLOADS;ALONE" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(own ${srcs})
  if(CORVANE_UNITY_LIBRARIES)
    corvane_unity_sources(srcs TARGET corvane_${A_NAME} BASE ${CMAKE_SOURCE_DIR}/src ALONE ${A_ALONE})
  endif()
  add_library(corvane_${A_NAME} STATIC ${srcs})
  add_library(corvane::${A_NAME} ALIAS corvane_${A_NAME})
  if(CORVANE_WHOLE_LIBRARY_GROUPS)
    corvane_whole_group(corvane_${A_NAME} "${own}" "${A_ALONE}")
  endif()
  # The library's own files, for the layering check (cmake/Layers.cmake).
  set_property(TARGET corvane_${A_NAME} PROPERTY CORVANE_SOURCES ${own})
  # The release program's start-up code is gathered by function (src/app/main/startup_order.txt,
  # applied by lld): each function of a library in a section of its own, so that the order file
  # moves it alone rather than with the whole group its file is compiled in. The functions a short
  # command runs then take 0.7 MiB instead of 3 MiB spread over 60-odd groups, and a start reads
  # half the pages of code.
  if(CORVANE_LEAN_PROGRAM AND CORVANE_HAVE_LLD AND NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN AND NOT CORVANE_FUZZ)
    target_compile_options(corvane_${A_NAME} PRIVATE -ffunction-sections)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANE_LIBRARIES corvane_${A_NAME})
  target_include_directories(corvane_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvane_${A_NAME} PUBLIC ${A_DEPS})
  if(A_PAYLOADS)
    corvane_embed(corvane_${A_NAME} ${A_PAYLOADS})
  endif()
endfunction()

# corvane_whole_group(<library> <files> <alone>)
# For the lint (./dev lint configures CORVANE_WHOLE_LIBRARY_GROUPS=ON): every file of <library>
# that the build may group, as one generated group compiled by target <library>_whole (built by
# nothing; the lint compiles it from compile_commands.json). Whatever groups the build forms,
# each is a run of these files in this order, so when the whole library compiles as one group,
# and each file alone (clang-tidy's compile), any grouping does: a file whose local names meet
# a neighbour's fails the lint, and adding a file never breaks another.
function(corvane_whole_group library files alone)
  set(group ${files})
  corvane_unity_sources(group TARGET ${library}_whole BASE ${CMAKE_SOURCE_DIR}/src ALONE ${alone} BATCH 100000)
  list(FILTER group INCLUDE REGEX "/unity/${library}_whole_[0-9]+\\.cpp$")
  if(NOT group)
    return()
  endif()
  add_library(${library}_whole OBJECT EXCLUDE_FROM_ALL ${group})
  # The library's own settings, private ones included, and what its links give it.
  target_compile_definitions(${library}_whole PRIVATE $<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>)
  target_compile_options(${library}_whole PRIVATE $<TARGET_PROPERTY:${library},COMPILE_OPTIONS>)
  target_include_directories(${library}_whole PRIVATE $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
  target_link_libraries(${library}_whole PRIVATE ${library})
endfunction()

# corvane_embed(<target> <files>...)
# Embeds each file (path relative to the current source dir) as a std::string_view.
# File "foo_probe.py" becomes corvane::embedded::foo_probe_py, declared in the generated
# header "embedded/<target>.hpp".
function(corvane_embed target)
  set(gen_dir ${CMAKE_BINARY_DIR}/generated)
  set(header ${gen_dir}/embedded/${target}.hpp)
  set(decls "")
  set(outs "")
  foreach(f IN LISTS ARGN)
    get_filename_component(abs ${f} ABSOLUTE)
    get_filename_component(fname ${f} NAME)
    string(MAKE_C_IDENTIFIER ${fname} sym)
    set(out ${gen_dir}/embedded/${target}_${sym}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYM=${sym} -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
      COMMENT "Embedding ${fname}")
    list(APPEND outs ${out})
    string(APPEND decls "extern const std::string_view ${sym};\n")
  endforeach()
  set(content "#pragma once\n#include <string_view>\nnamespace corvane::embedded {\n${decls}}\n")
  if(EXISTS ${header})
    file(READ ${header} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${header} "${content}")
  endif()
  target_sources(${target} PRIVATE ${outs})
  target_include_directories(${target} PUBLIC ${gen_dir})
endfunction()

# corvane_test_code(<target>)
# Test code is compiled at -Og in the optimized builds and the ThreadSanitizer build (-O1 there):
# it takes a third of the CPU time of -O2 for the test objects, and three quarters to nine tenths
# of -O1's (GoogleTest's macros expand into large functions that the optimizer spends its time
# on), and a test's own code is never what it measures. The code under test keeps the build's
# level.
function(corvane_test_code target)
  if(CORVANE_TSAN)
    target_compile_options(${target} PRIVATE -Og)
  else()
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  endif()
endfunction()

# corvane_unity_sources(<list variable> TARGET <name> BASE <dir> [ALONE <file names>...] [BATCH <n>])
# Compiles target <name>'s files in groups of BATCH (default CORVANE_UNITY_BATCH), each group one generated file that
# includes them by their path below BASE (tests/ or src/, both on the include path), so the
# compiler cache serves every checkout. Most of a file's compile is the headers it shares with
# its neighbours (the JSON library, GoogleTest) and the templates they instantiate, which a group
# pays once. A file in a group shares one translation unit with the others, so what it declares
# must not meet theirs: a test file keeps everything after its includes in a namespace named after
# it (`corvane::<module>::<file>_test`, or `<file>_test` outside the product's namespaces) and
# undefines its macros at its end, so any test files can share a group and adding one never
# breaks another; a library file keeps its local helpers' names from its neighbours', which the
# lint's compile of each whole library as one group shows (corvane_whole_group). ALONE is for files
# with compile settings of their own (definitions or options set on that file, which a group
# would not carry). Files outside BASE (generated ones) stay alone.
function(corvane_unity_sources var)
  cmake_parse_arguments(U "" "TARGET;BASE;BATCH" "ALONE" ${ARGN})
  if(NOT U_BATCH)
    set(U_BATCH ${CORVANE_UNITY_BATCH})
  endif()
  # Local names differ from the caller's list variable: a local `srcs` would hide it.
  set(grouped "")
  set(alone "")
  foreach(src IN LISTS ${var})
    get_filename_component(name ${src} NAME)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${U_BASE} ${abs})
    if(name IN_LIST U_ALONE OR rel MATCHES "^\\.\\./")
      list(APPEND alone ${src})
    else()
      list(APPEND grouped ${abs})
    endif()
  endforeach()
  list(LENGTH grouped count)
  if(count LESS 2)
    return()
  endif()
  list(SORT grouped)
  set(outs "")
  set(text "")
  set(in_batch 0)
  set(index 0)
  foreach(src IN LISTS grouped ITEMS "")
    if(src)
      file(RELATIVE_PATH rel ${U_BASE} ${src})
      string(APPEND text "#include \"${rel}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
    endif()
    if(in_batch GREATER 0 AND (in_batch EQUAL U_BATCH OR NOT src))
      set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${U_TARGET}_${index}.cpp)
      set(old "")
      if(EXISTS ${out})
        file(READ ${out} old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE ${out} "${text}")
      endif()
      list(APPEND outs ${out})
      set(text "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  # The grouped files are sources, not headers: their fixtures in unnamed namespaces are meant
  # (a warning of g++ only; clang, which builds the fuzz targets, has no such warning).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${outs} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set(${var} ${outs} ${alone} PARENT_SCOPE)
endfunction()

# corvane_tests(NAME <name> DEPS <targets>... [LABELS <labels>...] [ALONE <file names>...])
# One GoogleTest executable test_<name> from every *_test.cpp in the current directory.
# LABELS become CTest labels of every test in it (`ctest -L <label>`), and the executable joins
# the build target tests_<label>, which builds just what that label's tests need. Label
# `threads` marks suites that start threads (directly, or through HttpServer, parallel runs,
# async calls): `./dev test --tsan` builds and runs only those under ThreadSanitizer.
function(corvane_tests)
  cmake_parse_arguments(A "" "NAME" "DEPS;LABELS;ALONE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(own ${srcs})
  if(CORVANE_UNITY_TESTS)
    corvane_unity_sources(srcs TARGET test_${A_NAME} BASE ${CMAKE_SOURCE_DIR}/tests ALONE ${A_ALONE}
                          BATCH ${CORVANE_UNITY_TEST_BATCH})
  endif()
  add_executable(test_${A_NAME} ${srcs})
  set_property(TARGET test_${A_NAME} PROPERTY CORVANE_SOURCES ${own})
  corvane_test_code(test_${A_NAME})
  target_link_libraries(test_${A_NAME} PRIVATE ${A_DEPS} corvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(A_LABELS)
    corvane_label_target(test_${A_NAME} ${A_LABELS})
    # gtest_discover_tests writes the properties into a generated script: keep the list whole.
    string(REPLACE ";" "\\;" labels "${A_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(test_${A_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# corvane_label_target(<target> <labels>...)
# Adds <target> to the build target tests_<label> of each label (created on first use).
function(corvane_label_target target)
  foreach(label IN LISTS ARGN)
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${target})
  endforeach()
endfunction()
