# Writes help2man's include file for pnghost's man page: a COMMANDS section with the text of
# `pnghost help COMMAND` for every command its --help lists, and a FILES section.
#   cmake -DPNGHOST=path -DMODULE_DIR=relative-dir -DOUTPUT=file -P man_commands.cmake
cmake_policy(VERSION 3.20)
execute_process(COMMAND "${PNGHOST}" --help OUTPUT_VARIABLE main RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pnghost --help failed")
endif()
# The commands: the lines of the "Commands:" block, up to the blank line after it.
string(REGEX MATCH "Commands:\n([^\n]+\n)+" block "${main}")
string(REGEX MATCHALL "\n  [a-z]+" names "${block}")

set(text "[COMMANDS]\n")
foreach(name ${names})
  string(STRIP "${name}" name)
  if("${name}" STREQUAL "help")
    continue()
  endif()
  execute_process(COMMAND "${PNGHOST}" help ${name} OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pnghost help ${name} failed")
  endif()
  string(REPLACE "\nThe options for every command are in pnghost --help.\n" "" help "${help}")
  # As roff: backslashes escaped, no line taken for a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS ${name}\n.nf\n${help}.fi\n")
endforeach()
string(APPEND text "[FILES]\n.TP\n.I ${MODULE_DIR}/libpngfilter.so\n"
       "the module, relative to the folder pnghost is in (unless --module or a module beside "
       "pnghost says otherwise), with the platform libraries it needs beside it\n")
file(WRITE "${OUTPUT}" "${text}")
