# Writes a linker version script whose global names are the export list of an exported
# header, so that the header stays the one place the list is kept. Run at build time:
#   cmake -DHEADER=<header> -DTEMPLATE=<map.in> -DOUTPUT=<map> -P write_export_map.cmake
# The header lists each export as a line of an X-macro, "X(name)" or "X(type, name, (...))",
# and states how many there are in a "#define <...>_EXPORT_COUNT n". The template holds the
# rest of the script with @EXPORT_NAMES@ where the names go.
foreach(argument HEADER TEMPLATE OUTPUT)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "write_export_map.cmake needs -D${argument}=...")
  endif()
endforeach()

file(READ ${HEADER} header)
string(REGEX MATCHALL "\n[ \t]*X\\(([A-Za-z0-9_]+[ \t]*,[ \t]*)?[A-Za-z_][A-Za-z0-9_]*[ \t]*[,)]"
       entries "${header}")
set(names "")
foreach(entry ${entries})
  string(REGEX REPLACE ".*X\\(([A-Za-z0-9_]+[ \t]*,[ \t]*)?([A-Za-z_][A-Za-z0-9_]*)[ \t]*[,)]$"
         "\\2" name "${entry}")
  list(APPEND names ${name})
endforeach()

list(LENGTH names found)
string(REGEX MATCH "#define[ \t]+[A-Z0-9_]+_EXPORT_COUNT[ \t]+([0-9]+)" count_line "${header}")
if(NOT count_line)
  message(FATAL_ERROR "${HEADER} states no export count")
endif()
set(stated ${CMAKE_MATCH_1})
if(NOT found EQUAL stated)
  message(FATAL_ERROR "${HEADER} lists ${found} exports but states ${stated}")
endif()
set(unique ${names})
list(REMOVE_DUPLICATES unique)
list(LENGTH unique distinct)
if(NOT distinct EQUAL found)
  message(FATAL_ERROR "${HEADER} lists an export twice")
endif()

set(EXPORT_NAMES "")
foreach(name ${names})
  string(APPEND EXPORT_NAMES "    ${name};\n")
endforeach()
# Written only when it changes, so that an unrelated edit of the header relinks nothing.
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
