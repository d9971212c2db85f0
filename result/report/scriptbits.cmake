# The page snippets: each a .js or .html file of its own (with its shared parts written in, see
# reportdata.cmake), compiled in as a text constant.
set(SCRIPTBITS_SNIPPETS
  ele_and_backtop_common_js=ele_and_backtop_common.js
  anchor_common_js=anchor_common.js
  switchrpm_and_abi_common_js=switchrpm_and_abi_common.js
  repo_js=repo.js
  repo_file_and_rpm=repo_file_and_rpm.js
  env_js=env.js
  module_js=module.js
  table_pagination_common_js=table_pagination_common.js
  module_html=module.html
)
set(SCRIPTBITS_SCRIPT_DIR ${REPORT_SCRIPTS_DIR})
set(SCRIPTBITS_SOURCES)
foreach(entry ${SCRIPTBITS_SNIPPETS})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 1 file)
  list(APPEND SCRIPTBITS_SOURCES ${SCRIPTBITS_SCRIPT_DIR}/${file})
endforeach()

set(SCRIPTBITS_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/scriptbits_texts.cpp)
add_custom_command(
  OUTPUT ${SCRIPTBITS_GENERATED}
  COMMAND ${CMAKE_COMMAND} "-DSNIPPETS=${SCRIPTBITS_SNIPPETS}" -DSCRIPT_DIR=${SCRIPTBITS_SCRIPT_DIR}
          -DOUTPUT=${SCRIPTBITS_GENERATED} -P ${CMAKE_CURRENT_LIST_DIR}/embed_texts.cmake
  DEPENDS ${SCRIPTBITS_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/embed_texts.cmake
  COMMENT "Embedding the report page snippets"
  VERBATIM)

add_library(scriptbits ${CMAKE_CURRENT_LIST_DIR}/scriptbits.cpp ${SCRIPTBITS_GENERATED})
target_include_directories(scriptbits PUBLIC ${CMAKE_SOURCE_DIR})
# The composed snippets come from the one rule that writes the report data.
add_dependencies(scriptbits report_data)
