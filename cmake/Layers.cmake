# The layering rules, checked at every build (cmake/check_layers.cmake):
# - every module of src/ stands on a floor of the table in cmake/Floors.cmake, and links
#   (DEPS) only modules of its own floor or below; project libraries never link in a cycle;
# - a file of a target may include (in either form, "x/y.hpp" or <x/y.hpp>) only headers of the
#   project libraries its target links, directly or through them, or of its own target: a
#   header of another library of the same directory counts as another library's;
# - no file includes a header of a module on a floor above its own;
# save the exceptions named, with their reasons, in cmake/Floors.cmake.
#
# At configure time corvane_layers() writes every project target's own files and the project
# targets it links to <build>/layers/targets.txt; the target `check_layers` (part of every build)
# runs cmake/check_layers.cmake over them whenever a source, a header or that list changes.
#
# A header belongs to the targets compiling the .cpp of the same name beside it, otherwise to the
# targets with sources in its directory (or the nearest directory above it that has some).

# Sets <var> to every directory below <dir> that CMake added (add_subdirectory), <dir> included.
function(corvane_layers_directories var dir)
  set(dirs ${dir})
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subs)
    corvane_layers_directories(below ${sub})
    list(APPEND dirs ${below})
  endforeach()
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

# The project target <name> stands for (aliases resolved), or "" when it is none of ours.
function(corvane_layers_target var name)
  set(${var} "" PARENT_SCOPE)
  if(name MATCHES "[$<>]" OR NOT TARGET ${name})
    return()
  endif()
  get_target_property(aliased ${name} ALIASED_TARGET)
  if(aliased)
    set(name ${aliased})
  endif()
  get_target_property(imported ${name} IMPORTED)
  if(NOT imported)
    set(${var} ${name} PARENT_SCOPE)
  endif()
endfunction()

function(corvane_layers)
  corvane_layers_directories(dirs ${CMAKE_SOURCE_DIR})
  set(lines "")
  set(all_files "")
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      # corvane_library and corvane_tests keep a target's own files before grouping them (its
      # SOURCES then name the generated groups).
      get_target_property(srcs ${t} SOURCES)
      get_target_property(own ${t} CORVANE_SOURCES)
      if(own)
        list(APPEND srcs ${own})
      endif()
      get_target_property(src_dir ${t} SOURCE_DIR)
      set(files "")
      foreach(s IN LISTS srcs)
        if(s MATCHES "[$<>]")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${src_dir} NORMALIZE OUTPUT_VARIABLE abs)
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${abs} generated)
        cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${abs} ours)
        if(ours AND NOT generated AND abs MATCHES "\\.(c|cc|cpp)$")
          file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
          list(APPEND files ${rel})
        endif()
      endforeach()
      list(REMOVE_DUPLICATES files)
      if(NOT files)
        continue()
      endif()
      list(APPEND all_files ${files})
      set(deps "")
      get_target_property(links ${t} LINK_LIBRARIES)
      foreach(l IN LISTS links)
        corvane_layers_target(d "${l}")
        if(d)
          list(APPEND deps ${d})
        endif()
      endforeach()
      list(REMOVE_DUPLICATES deps)
      list(JOIN files "," files_text)
      list(JOIN deps "," deps_text)
      file(RELATIVE_PATH dir_text ${CMAKE_SOURCE_DIR} ${src_dir})
      if(dir_text STREQUAL "")
        set(dir_text ".")
      endif()
      string(APPEND lines "${t} ${type} ${dir_text} ${files_text} ${deps_text}\n")
    endforeach()
  endforeach()
  set(list_file ${CMAKE_BINARY_DIR}/layers/targets.txt)
  set(old "")
  if(EXISTS ${list_file})
    file(READ ${list_file} old)
  endif()
  if(NOT old STREQUAL lines)
    file(WRITE ${list_file} "${lines}")
  endif()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.hpp ${CMAKE_SOURCE_DIR}/src/*.h
       ${CMAKE_SOURCE_DIR}/tests/*.hpp ${CMAKE_SOURCE_DIR}/tests/*.h)
  list(REMOVE_DUPLICATES all_files)
  list(TRANSFORM all_files PREPEND ${CMAKE_SOURCE_DIR}/)
  set(stamp ${CMAKE_BINARY_DIR}/layers/checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DTARGETS=${list_file} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake ${CMAKE_SOURCE_DIR}/cmake/Floors.cmake ${list_file}
            ${all_files} ${headers}
    COMMENT "Checking the floors: every target links and includes only modules of its floor or below"
    VERBATIM)
  add_custom_target(check_layers ALL DEPENDS ${stamp})
endfunction()
