# Runs result/report/compose.cmake (COMPOSE) on small trees below WORK: parts written in byte for
# byte, parts within parts, and every malformed or unresolvable part line failing the run.
cmake_minimum_required(VERSION 3.25)

function(compose_case name page expected_rc expected_text)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/src ${dir}/out)
  file(WRITE ${dir}/src/page.html "${page}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DFILES=page.html -DSOURCE_DIR=${dir}/src -DPARTS_DIR=${WORK}/parts
            -DOUTPUT_DIR=${dir}/out -P ${COMPOSE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected_rc EQUAL 0)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: failed: ${err}")
    endif()
    file(READ ${dir}/out/page.html text)
    if(NOT text STREQUAL expected_text)
      message(FATAL_ERROR "${name}: wrote\n[${text}]\ninstead of\n[${expected_text}]")
    endif()
  else()
    if(rc EQUAL 0)
      message(FATAL_ERROR "${name}: succeeded, should have failed")
    endif()
    if(EXISTS ${dir}/out/page.html)
      message(FATAL_ERROR "${name}: left a page behind")
    endif()
    if(NOT err MATCHES "${expected_text}")
      message(FATAL_ERROR "${name}: the error does not say \"${expected_text}\": ${err}")
    endif()
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK}/parts)
# Bytes CMake could mistake for list separators, escapes or variables, and UTF-8.
file(WRITE ${WORK}/parts/outer.js "var a = [1;2]; // \\n \${not_a_variable} 接口\n{{> inner.js}}\n")
file(WRITE ${WORK}/parts/inner.js "  inner();\n")
file(WRITE ${WORK}/parts/loop.js "{{> loop.js}}\n")

compose_case(nested "<script>\n{{> outer.js}}\n</script>\n" 0
             "<script>\nvar a = [1;2]; // \\n \${not_a_variable} 接口\n  inner();\n</script>\n")
compose_case(indented_and_last_line "a\n  {{>  inner.js }}  " 0 "a\n  inner();\n")
compose_case(no_parts "{{{ele_and_backtop_common_js}}}\n{{x}}\n" 0 "{{{ele_and_backtop_common_js}}}\n{{x}}\n")
compose_case(text_before "<p>{{> inner.js}}\n" 1 "must begin its line")
compose_case(text_after "{{> inner.js}} x\n" 1 "on a line of its own")
compose_case(missing "{{> nowhere.js}}\n" 1 "no part nowhere.js")
compose_case(climbing "{{> ../parts/inner.js}}\n" 1 "on a line of its own")
compose_case(parent "{{> ..}}\n" 1 "on a line of its own")
compose_case(endless "{{> loop.js}}\n" 1 "nested more than four deep")
