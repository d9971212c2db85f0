# Run paths of what the build makes.
#
# A target with an install rule is linked by CMake with its build run path and one ':' more, room
# for rewriting it at install; the loader reads that empty last entry as the current folder, so a
# library named like a needed one in the folder a program starts from would run in it. Instead,
# every target is linked with its final build-tree run path at once (nothing to rewrite, nothing
# appended): the absolute folder of the ABI library, which programs and tests load by name. The
# installed copies lose it (tarnixer_install), as CMake's rewrite did: installed, the library is
# found where the system looks.
set(TARNIXER_BUILD_RUNPATH ${CMAKE_BINARY_DIR}/vidadizuruvu)
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_INSTALL_RPATH ${TARNIXER_BUILD_RUNPATH})
# Folders of libraries linked by path stay out: the run path is what is named above, nothing else.
set(CMAKE_INSTALL_RPATH_USE_LINK_PATH OFF)

# tarnixer_install(<target> <destination>): install(TARGETS) of a program or shared library,
# the installed copy without the build tree's run path.
function(tarnixer_install target destination)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  elseif(type STREQUAL "SHARED_LIBRARY")
    install(TARGETS ${target} LIBRARY DESTINATION ${destination})
  else()
    message(FATAL_ERROR "tarnixer_install: ${target} is neither a program nor a shared library")
  endif()
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    if(IS_ABSOLUTE \"${destination}\")
      set(installed \"\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>\")
    endif()
    file(RPATH_REMOVE FILE \"\${installed}\")")
endfunction()

# tarnixer_list_built(<file>): the paths of every program and shared object the build makes, one
# a line, for the test that reads their run paths. Called once every target is defined.
function(tarnixer_list_built file)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(lines "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
        string(APPEND lines "$<TARGET_FILE:${target}>\n")
      endif()
    endforeach()
  endwhile()
  file(GENERATE OUTPUT ${file} CONTENT "${lines}")
endfunction()
