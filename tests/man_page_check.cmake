# The manual page renders with groff's warnings on, as lintian renders it, without a word
# on stderr, and man-db finds its NAME line for whatis and apropos.
# cmake -DPAGE=path/soundcheck.1 -P man_page_check.cmake
find_program(MAN man)
find_program(LEXGROG lexgrog)
if(NOT MAN OR NOT LEXGROG)
  message("skipped: man or lexgrog not found (man-db; scripts/setup --test installs it)")
  return()
endif()

set(ENV{LC_ALL} C.UTF-8)
set(ENV{MANROFFSEQ} "")
set(ENV{MANWIDTH} 80)
execute_process(COMMAND ${MAN} --warnings -E UTF-8 -l -Tutf8 -Z ${PAGE}
                RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR rendered STREQUAL "")
  message(FATAL_ERROR "man --warnings: status ${status}\n${warnings}")
endif()

execute_process(COMMAND ${LEXGROG} ${PAGE} RESULT_VARIABLE status OUTPUT_VARIABLE whatis)
if(NOT status EQUAL 0 OR NOT whatis MATCHES ": \"soundcheck - [^\n]+\"")
  message(FATAL_ERROR "lexgrog finds no NAME line: ${whatis}")
endif()
message("${whatis}")
