# Start-up time: every shared library the program needs is mapped and relocated by the dynamic
# loader on each start, which is most of what a short command costs. Where Debian ships a
# library's static archive as well, the imported targets are pointed at the archive, so the
# code is linked into the programs instead. Libraries that other shared libraries also pull in
# (OpenSSL, libstdc++) stay shared: two copies of one library in a process are worse.
#
# corvane_prefer_static_archives() is called once every module has been added (the console's
# ncursesw target is made in its directory). CORVANE_STATIC_ARCHIVES=OFF keeps every library
# shared.
option(CORVANE_STATIC_ARCHIVES "Link yaml-cpp, RE2, SQLite and ncursesw from their static archives when present" ON)

# Points imported target TARGET at static ARCHIVE (a library file name found on the usual
# library path) and adds the further arguments (the archive's own dependencies: targets, names
# or full paths) to its link interface. Nothing changes when the
# archive is not installed.
function(corvane_use_static_archive target archive)
  if(NOT TARGET ${target})
    return()
  endif()
  find_library(found NAMES ${archive} NO_CACHE)
  if(NOT found)
    message(STATUS "${archive} not found: ${target} stays a shared library")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    # pkg-config targets: the library files are in the link interface.
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${found};${ARGN}")
  else()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${found}")
    foreach(config IN LISTS configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} "${found}")
    endforeach()
    if(ARGN)
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
    endif()
  endif()
endfunction()

function(corvane_prefer_static_archives)
  if(NOT CORVANE_STATIC_ARCHIVES)
    return()
  endif()
  corvane_use_static_archive(yaml-cpp libyaml-cpp.a)
  corvane_use_static_archive(PkgConfig::RE2 libre2.a Threads::Threads)
  corvane_use_static_archive(SQLite::SQLite3 libsqlite3.a m ${CMAKE_DL_LIBS} Threads::Threads)
  find_library(tinfo NAMES libtinfo.a NO_CACHE)
  if(tinfo)
    corvane_use_static_archive(PkgConfig::NCURSESW libncursesw.a ${tinfo})
  endif()
endfunction()

# libcrypto (SHA-256, HMAC) for the modules that hash: the shared library, except in a program
# that sets the target property CORVANE_STATIC_CRYPTO (the `corvane` program itself), which
# links the static archive when Debian's libssl-dev ships it. Such a program must export none
# of its symbols (-Wl,--exclude-libs,ALL): libcurl, loaded later, brings the shared libcrypto,
# and each copy must keep to its own callers.
find_library(CORVANE_LIBCRYPTO_ARCHIVE NAMES libcrypto.a)
add_library(corvane_crypto INTERFACE)
add_library(corvane::crypto ALIAS corvane_crypto)
set(static_crypto "$<BOOL:$<TARGET_PROPERTY:CORVANE_STATIC_CRYPTO>>")
if(CORVANE_STATIC_ARCHIVES AND CORVANE_LIBCRYPTO_ARCHIVE)
  target_link_libraries(corvane_crypto INTERFACE
                        "$<${static_crypto}:${CORVANE_LIBCRYPTO_ARCHIVE}>"
                        "$<${static_crypto}:${CMAKE_DL_LIBS}>"
                        "$<${static_crypto}:Threads::Threads>"
                        "$<$<NOT:${static_crypto}>:OpenSSL::Crypto>")
  target_include_directories(corvane_crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
else()
  target_link_libraries(corvane_crypto INTERFACE OpenSSL::Crypto)
endif()
unset(static_crypto)
