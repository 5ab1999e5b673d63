cmake_minimum_required(VERSION 3.25)
# The floors of src/ only look down: foundation < message < core (connector, policy, plugin) <
# drivers (smsc, web, dorv) < server. No file of a floor includes a header of a higher floor (a
# folder on the same floor may include its neighbours), and the public headers of include/kyt
# include no header of src/. Run by CTest as a script:
#   cmake -DKYT_SOURCE_DIR=<top> -P cmake/KytLayerCheck.cmake
# Fails, naming every offending line, when such an include is found, and when src/ holds a folder
# that no floor names (a new folder must be given its floor here).
if(NOT KYT_SOURCE_DIR)
  message(FATAL_ERROR "KYT_SOURCE_DIR is not set")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/KytFloors.cmake")

file(GLOB entries LIST_DIRECTORIES true RELATIVE "${KYT_SOURCE_DIR}/src" "${KYT_SOURCE_DIR}/src/*")
set(found "")
set(count 0)
foreach(entry IN LISTS entries)
  if(NOT IS_DIRECTORY "${KYT_SOURCE_DIR}/src/${entry}")
    continue()
  endif()
  kyt_floor_of("${entry}" mine)
  if(mine STREQUAL "")
    string(APPEND found "\n  src/${entry}: a folder of no floor (name it in cmake/KytFloors.cmake)")
    continue()
  endif()
  # The folders of the floors above this one.
  set(above "")
  foreach(other IN LISTS KYT_FLOOR_FOLDERS)
    kyt_floor_of("${other}" theirs)
    if(theirs GREATER mine)
      list(APPEND above "${other}")
    endif()
  endforeach()
  file(GLOB_RECURSE files "${KYT_SOURCE_DIR}/src/${entry}/*.h" "${KYT_SOURCE_DIR}/src/${entry}/*.cpp"
       "${KYT_SOURCE_DIR}/src/${entry}/*.def")
  list(LENGTH files n)
  math(EXPR count "${count} + ${n}")
  if(above STREQUAL "")
    continue()
  endif()
  list(JOIN above "|" alternatives)
  foreach(f IN LISTS files)
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${alternatives})/")
    foreach(line IN LISTS lines)
      file(RELATIVE_PATH shown "${KYT_SOURCE_DIR}" "${f}")
      string(APPEND found "\n  ${shown}: ${line}")
    endforeach()
  endforeach()
endforeach()

# The public headers are compiled by plug-ins and drivers outside the tree: they see nothing else.
list(JOIN KYT_FLOOR_FOLDERS "|" every)
file(GLOB_RECURSE public "${KYT_SOURCE_DIR}/include/kyt/*.h")
foreach(f IN LISTS public)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${every})/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH shown "${KYT_SOURCE_DIR}" "${f}")
    string(APPEND found "\n  ${shown}: ${line}")
  endforeach()
endforeach()

if(found)
  message(FATAL_ERROR "an include climbs the floors:${found}")
endif()
message(STATUS "${count} files of src/ include nothing above their floor")
