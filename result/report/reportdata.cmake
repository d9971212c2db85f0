# The report writer's data as the programs read it: page templates, style sheets and page
# snippets, each with its shared parts (parts/, named on a line "{{> NAME}}") written in. The
# templates and style sheets land in TARNIXER_REPORT_DATA_DIR, where the programs of the build
# tree and the tests find them and from where they are installed; the snippets land in
# TARNIXER_REPORT_SCRIPTS_DIR, from where scriptbits compiles them in.
set(REPORT_SCRIPTS_DIR ${TARNIXER_REPORT_SCRIPTS_DIR})
file(GLOB report_data_files RELATIVE ${CMAKE_CURRENT_LIST_DIR} CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/template/*.html ${CMAKE_CURRENT_LIST_DIR}/common/css/*.css)
file(GLOB report_script_files RELATIVE ${CMAKE_CURRENT_LIST_DIR}/scripts CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/scripts/*)
file(GLOB report_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/parts/*)

set(report_inputs ${report_parts} ${CMAKE_CURRENT_LIST_DIR}/compose.cmake)
set(report_outputs)
foreach(name ${report_data_files})
  list(APPEND report_inputs ${CMAKE_CURRENT_LIST_DIR}/${name})
  list(APPEND report_outputs ${TARNIXER_REPORT_DATA_DIR}/${name})
endforeach()
foreach(name ${report_script_files})
  list(APPEND report_inputs ${CMAKE_CURRENT_LIST_DIR}/scripts/${name})
  list(APPEND report_outputs ${REPORT_SCRIPTS_DIR}/${name})
endforeach()

add_custom_command(
  OUTPUT ${report_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TARNIXER_REPORT_DATA_DIR}/template
          ${TARNIXER_REPORT_DATA_DIR}/common/css ${REPORT_SCRIPTS_DIR}
  COMMAND ${CMAKE_COMMAND} "-DFILES=${report_data_files}" -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}
          -DPARTS_DIR=${CMAKE_CURRENT_LIST_DIR}/parts -DOUTPUT_DIR=${TARNIXER_REPORT_DATA_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/compose.cmake
  COMMAND ${CMAKE_COMMAND} "-DFILES=${report_script_files}" -DSOURCE_DIR=${CMAKE_CURRENT_LIST_DIR}/scripts
          -DPARTS_DIR=${CMAKE_CURRENT_LIST_DIR}/parts -DOUTPUT_DIR=${REPORT_SCRIPTS_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/compose.cmake
  DEPENDS ${report_inputs}
  COMMENT "Writing the shared parts into the report templates, style sheets and snippets"
  VERBATIM)
add_custom_target(report_data ALL DEPENDS ${report_outputs})
