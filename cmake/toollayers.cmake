# One layer of tool/: a static library of its sources, and beside it a shared object made of
# every one of its objects, linked with the layers it stands on and nothing else and allowed no
# undefined symbol. A layer that calls into a layer it does not link (a wrong-way include) fails
# there, whether or not any program would pull the object in. The layers are listed in the
# global property TARNIXER_TOOL_LAYERS, lowest first.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(WRITE ${CMAKE_BINARY_DIR}/toollayer_check.cpp "// The link check of a tool/ layer: its objects only.\n")

function(tarnixer_tool_layer name)
  add_library(${name} STATIC ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARNIXER_TOOL_LAYERS ${name})
  add_library(${name}_linkcheck SHARED ${CMAKE_BINARY_DIR}/toollayer_check.cpp)
  target_link_libraries(${name}_linkcheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  target_link_options(${name}_linkcheck PRIVATE LINKER:--no-undefined)
endfunction()

# Headers of `layer` with no source beside them and not in a folder of the layer's own.
function(tarnixer_tool_headers layer)
  set_property(TARGET ${layer} APPEND PROPERTY TARNIXER_LAYER_HEADERS ${ARGN})
endfunction()

# What no link can see, an include of a higher layer's inline code or types: every include
# line of a layer's files must name a header of the layer or of one it links
# (toollayers_check.py, run when a file of tool/ changes). A header belongs to the layer of the
# source beside it, else to the layer whose sources fill its folder, else to the one that
# names it in tarnixer_tool_headers.
function(tarnixer_tool_layers_check)
  get_property(layers GLOBAL PROPERTY TARNIXER_TOOL_LAYERS)
  set(table "")
  foreach(layer ${layers})
    get_target_property(links ${layer} LINK_LIBRARIES)
    set(deps "")
    foreach(link ${links})
      if(link IN_LIST layers)
        list(APPEND deps ${link})
      endif()
    endforeach()
    get_target_property(sources ${layer} SOURCES)
    get_target_property(headers ${layer} TARNIXER_LAYER_HEADERS)
    if(NOT headers)
      set(headers "")
    endif()
    string(JOIN "," deps_text ${deps})
    string(JOIN "," sources_text ${sources})
    string(JOIN "," headers_text ${headers})
    string(APPEND table "${layer}|${deps_text}|${sources_text}|${headers_text}\n")
  endforeach()
  set(table_file ${CMAKE_CURRENT_BINARY_DIR}/toollayers.txt)
  file(WRITE ${table_file} "${table}")
  file(GLOB_RECURSE tool_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.inc)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/toollayers.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/toollayers_check.py ${CMAKE_SOURCE_DIR} ${table_file}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${tool_files} ${table_file} ${CMAKE_SOURCE_DIR}/cmake/toollayers_check.py
    COMMENT "Checking the include lines of the tool/ layers" VERBATIM)
  add_custom_target(tool_layers_check ALL DEPENDS ${stamp})
endfunction()
