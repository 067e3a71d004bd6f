# Compiles each public header of one folder on its own, with that folder as the only
# include path: a host that builds against the folder alone must be able to use them.
# Each is included by a one-line file of its own, made in WORK, as a host would include it.
#   cmake -DCXX=... -DCC=... -DFOLDER=... -DWORK=... -DCXX_HEADERS="a.h;b.h" -DC_HEADERS="a.h"
#         -P headers_stand_alone.cmake
foreach(required CXX CC FOLDER WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
set(failed "")
file(MAKE_DIRECTORY ${WORK})
foreach(header IN LISTS CXX_HEADERS)
  file(WRITE ${WORK}/${header}.cpp "#include <${header}>\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I${FOLDER}
                          ${WORK}/${header}.cpp
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    list(APPEND failed "C++ ${header}:\n${out}")
  endif()
endforeach()
foreach(header IN LISTS C_HEADERS)
  file(WRITE ${WORK}/${header}.c "#include <${header}>\n")
  execute_process(COMMAND ${CC} -std=c11 -fsyntax-only -Wall -Wextra -Werror -I${FOLDER}
                          ${WORK}/${header}.c
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    list(APPEND failed "C ${header}:\n${out}")
  endif()
endforeach()
if(failed)
  string(REPLACE ";" "\n" report "${failed}")
  message(FATAL_ERROR "headers that do not stand alone:\n${report}")
endif()
message(STATUS "every header of ${FOLDER} stands alone")
