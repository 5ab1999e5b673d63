# The core asks a connector's protocol row (src/connector/driver.h) and never tests a protocol
# itself: no file of src/ outside the driver floors names a protocol's number or dialect
# (PROTOCOL_<id>, SUBPROTOCOL_<id>), compares a protocol (`->protocol ==`, `.protocol !=`) or
# switches on one. The driver floors (src/smsc, src/web, src/dorv), the rows that live elsewhere
# (the DLL row in src/plugin, the router's row in src/connector) and the foundation's protocol
# table may. There is no allow-list: a new exception is a new row file. Run by CTest as a script:
#   cmake -DKYT_SOURCE_DIR=<top> -P cmake/KytProtocolCheck.cmake
# Fails, naming every offending line, when one is found.
#   cmake -DKYT_PLANT_DIR=<empty dir> -P cmake/KytProtocolCheck.cmake
# checks the check: a tree with a protocol test planted in the core and the same test in a driver's
# row must fail, naming the core's line and not the row's.
if(KYT_PLANT_DIR)
  file(REMOVE_RECURSE "${KYT_PLANT_DIR}")
  file(WRITE "${KYT_PLANT_DIR}/src/connector/planted.cpp"
       "int f(const connector_t *c) { return c->driver == nullptr ? PROTOCOL_SMPP : 0; }\n")
  file(WRITE "${KYT_PLANT_DIR}/src/smsc/smpp_driver.cpp"
       "int g(const connector_t *c) { return c->protocol == PROTOCOL_SMPP; }\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DKYT_SOURCE_DIR=${KYT_PLANT_DIR}
                          -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(rc EQUAL 0 OR NOT text MATCHES "src/connector/planted\\.cpp: [^\n]*PROTOCOL_SMPP"
     OR text MATCHES "smsc/smpp_driver")
    message(FATAL_ERROR "the check missed the planted test or blamed the row:\n${text}")
  endif()
  message(STATUS "the check names the planted test and spares the row")
  return()
endif()
if(NOT KYT_SOURCE_DIR)
  message(FATAL_ERROR "KYT_SOURCE_DIR is not set")
endif()

set(exempt
  "^src/(smsc|web|dorv)/"
  "^src/foundation/(protocol\\.h|protocol\\.cpp|protocols\\.def)$"
  "^src/plugin/dll_driver\\.cpp$"
  "^src/connector/route_driver\\.cpp$")
set(patterns
  "PROTOCOL_[A-Z0-9]+"
  "SUBPROTOCOL_"
  "(->|\\.)protocol[ \t]*[!=]="
  "switch[ \t]*\\([^)]*protocol[ \t]*\\)")

file(GLOB_RECURSE files RELATIVE "${KYT_SOURCE_DIR}"
  "${KYT_SOURCE_DIR}/src/*.h" "${KYT_SOURCE_DIR}/src/*.c" "${KYT_SOURCE_DIR}/src/*.cpp"
  "${KYT_SOURCE_DIR}/src/*.def")
list(JOIN patterns "|" alternatives)
set(found "")
set(checked 0)
foreach(f IN LISTS files)
  set(skip FALSE)
  foreach(e IN LISTS exempt)
    if(f MATCHES "${e}")
      set(skip TRUE)
    endif()
  endforeach()
  if(skip)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${KYT_SOURCE_DIR}/${f}" lines REGEX "${alternatives}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${f}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "protocol tests outside the protocol rows (ask the connector's row):${found}")
endif()
message(STATUS "${checked} files of src/ outside the protocol rows test no protocol")
