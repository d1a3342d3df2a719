# Turns the web console's files into web_files.cpp: each served file is
# put together, gzipped (-n: no name or time, so the output depends on the
# input alone) and written out twice as a byte array, as it is and gzipped
# (a client that takes no gzip gets the first).
# -D: WEB (web/), WORK (scratch directory), OUT (the .cpp), GZIP (program),
# XTERM (the installed @xterm/xterm package; empty: a build without it).
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/newline "\n")

set(js_parts ${WEB}/console.js)
set(css_parts ${WEB}/console.css)
if(XTERM)
  # xterm.js is MIT licensed: its notice travels with the copy.
  file(READ ${XTERM}/LICENSE license)
  file(WRITE ${WORK}/license.js "/*! xterm.js, from the npm package @xterm/xterm\n\n${license}*/\n")
  set(js_parts ${WORK}/license.js ${XTERM}/lib/xterm.js ${WORK}/newline ${WEB}/console.js)
  set(css_parts ${XTERM}/css/xterm.css ${WORK}/newline ${WEB}/console.css)
endif()

# Each served file: its path, its type and the parts it is made of.
set(index_path /)
set(index_type "text/html; charset=utf-8")
set(index_parts ${WEB}/index.html)
set(script_path /console.js)
set(script_type "text/javascript; charset=utf-8")
set(script_parts ${js_parts})
set(style_path /console.css)
set(style_type "text/css; charset=utf-8")
set(style_parts ${css_parts})
set(icon_path /favicon.svg)
set(icon_type "image/svg+xml")
set(icon_parts ${WEB}/favicon.svg)

set(arrays "")
set(table "")
set(count 0)
foreach(name index script style icon)
  set(path ${${name}_path})
  set(type ${${name}_type})
  execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${${name}_parts} OUTPUT_FILE ${WORK}/${name} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embed: cannot put ${path} together")
  endif()
  execute_process(COMMAND ${GZIP} -9 -n -c ${WORK}/${name} OUTPUT_FILE ${WORK}/${name}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embed: gzip failed for ${path}")
  endif()
  set(raw_file ${WORK}/${name})
  set(gz_file ${WORK}/${name}.gz)
  foreach(form raw gz)
    file(READ ${${form}_file} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){20})" "\\1\n" bytes "${bytes}")
    string(APPEND arrays "const unsigned char ${name}_${form}[] = {\n${bytes}\n};\n")
  endforeach()
  string(APPEND table "  {\"${path}\", \"${type}\", ${name}_raw, sizeof ${name}_raw, ${name}_gz, sizeof ${name}_gz},\n")
  math(EXPR count "${count} + 1")
endforeach()

file(WRITE ${OUT}
"// Made by web/embed.cmake from the files in web/; not to be edited.
#include \"http/http.h\"

namespace {
${arrays}} // namespace

const G_WEB_FILE G_WEB_FILES[] = {
${table}};
const uint32_t G_WEB_FILE_COUNT = ${count};
")
