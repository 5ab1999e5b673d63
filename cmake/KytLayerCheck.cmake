# The foundation is the bottom layer: no file of src/foundation and no public header of include/kyt
# includes a header of another subsystem (what it must call above goes through a registration the
# higher subsystem fills at start). Run by CTest as a script:
#   cmake -DKYT_SOURCE_DIR=<top> -P cmake/KytLayerCheck.cmake
# Fails, naming every offending line, when such an include is found.
if(NOT KYT_SOURCE_DIR)
  message(FATAL_ERROR "KYT_SOURCE_DIR is not set")
endif()

# Every directory of src/ other than the foundation is above it, and so are those not made yet.
set(above connector message smsc policy server web tools)
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${KYT_SOURCE_DIR}/src" "${KYT_SOURCE_DIR}/src/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${KYT_SOURCE_DIR}/src/${entry}" AND NOT entry STREQUAL "foundation")
    list(APPEND above "${entry}")
  endif()
endforeach()
list(REMOVE_DUPLICATES above)
list(JOIN above "|" alternatives)

file(GLOB_RECURSE files
  "${KYT_SOURCE_DIR}/src/foundation/*.h" "${KYT_SOURCE_DIR}/src/foundation/*.cpp"
  "${KYT_SOURCE_DIR}/src/foundation/*.def" "${KYT_SOURCE_DIR}/include/kyt/*.h")
set(found "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${alternatives})/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH shown "${KYT_SOURCE_DIR}" "${f}")
    string(APPEND found "\n  ${shown}: ${line}")
  endforeach()
endforeach()
list(LENGTH files count)
if(found)
  message(FATAL_ERROR "the foundation includes a higher subsystem:${found}")
endif()
message(STATUS "${count} files of src/foundation and include/kyt include nothing above them")
