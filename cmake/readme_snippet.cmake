# The README's code blocks are programs that the tests build as they stand.
# A block is marked by a line "<!-- snippet: NAME -->" just before its
# opening fence.
#
#   include(): tavril_readme_snippet(README NAME OUT) writes block NAME of
#              README to OUT (untouched when unchanged), and makes the
#              configure step depend on README.
#   cmake -DREADME=... -DNAME=... -DOUT=... -P readme_snippet.cmake: the same,
#              for scripts.
function(tavril_readme_snippet readme name out)
  file(READ ${readme} text)
  string(FIND "${text}" "<!-- snippet: ${name} -->\n" marker)
  if(marker EQUAL -1)
    message(FATAL_ERROR "${readme} has no snippet named ${name}")
  endif()
  string(SUBSTRING "${text}" ${marker} -1 text)
  # Past the marker line and the opening fence line, up to the closing fence.
  string(FIND "${text}" "```" fence)
  string(SUBSTRING "${text}" ${fence} -1 text)
  string(FIND "${text}" "\n" line_end)
  math(EXPR body_start "${line_end} + 1")
  string(SUBSTRING "${text}" ${body_start} -1 text)
  string(FIND "${text}" "\n```" fence_end)
  if(fence_end EQUAL -1)
    message(FATAL_ERROR "snippet ${name} of ${readme} has no closing fence")
  endif()
  math(EXPR body_length "${fence_end} + 1")
  string(SUBSTRING "${text}" 0 ${body_length} body)
  file(WRITE ${out}.new "${body}")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tavril_readme_snippet(${README} ${NAME} ${OUT})
endif()
