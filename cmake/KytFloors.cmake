# The floors of src/, lowest first: each floor's folders and the static library they make. A floor
# only looks down (KytLayerCheck.cmake checks the includes, KytLinkCheck.cmake the symbols); a
# folder added to src/ is given its floor here.
set(KYT_FLOORS foundation message core drivers server)
set(KYT_FLOOR_foundation foundation)
set(KYT_FLOOR_message message)
set(KYT_FLOOR_core connector policy plugin)
set(KYT_FLOOR_drivers smsc web dorv)
set(KYT_FLOOR_server server)
set(KYT_FLOOR_FOLDERS "")
foreach(floor IN LISTS KYT_FLOORS)
  list(APPEND KYT_FLOOR_FOLDERS ${KYT_FLOOR_${floor}})
endforeach()

# kyt_floor_of(<folder> <out>): the floor's number (0 the foundation), "" for a folder of none.
function(kyt_floor_of folder out)
  set(n 0)
  foreach(floor IN LISTS KYT_FLOORS)
    if(folder IN_LIST KYT_FLOOR_${floor})
      set(${out} ${n} PARENT_SCOPE)
      return()
    endif()
    math(EXPR n "${n} + 1")
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()
