# One layer of tool/: a static library of its sources, and beside it a shared object made of
# every one of its objects, linked with the layers it stands on and nothing else and allowed no
# undefined symbol. A layer that calls into a layer it does not link (a wrong-way include) fails
# there, whether or not any program would pull the object in. The layers are listed in the
# global property TARNIXER_TOOL_LAYERS, lowest first.
file(WRITE ${CMAKE_BINARY_DIR}/toollayer_check.cpp "// The link check of a tool/ layer: its objects only.\n")

function(tarnixer_tool_layer name)
  add_library(${name} STATIC ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARNIXER_TOOL_LAYERS ${name})
  add_library(${name}_linkcheck SHARED ${CMAKE_BINARY_DIR}/toollayer_check.cpp)
  target_link_libraries(${name}_linkcheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  target_link_options(${name}_linkcheck PRIVATE LINKER:--no-undefined)
endfunction()
