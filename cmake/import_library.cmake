# Makes the import library of QUOR32.DLL for hosts that link by name.
# The DLL exports undecorated names, but a C host that declares the exports
# __stdcall refers to them as _Name@N; the import library maps each decorated
# name to its undecorated export, at the ordinal of the module definition.
#   -DNM=... -DDLLTOOL=... -DOBJECTS=<static library> -DDEF=QUOR32.def
#   -DDLL=QUOR32.DLL -DOUT=libQUOR32.dll.a -DWORK=<folder>
execute_process(COMMAND ${NM} -g --defined-only ${OBJECTS} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "nm failed on ${OBJECTS}")
endif()
file(STRINGS ${DEF} def_lines REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]+@[0-9]+")
set(decorated "LIBRARY QUOR32.DLL\nEXPORTS\n")
foreach(line IN LISTS def_lines)
  string(REGEX MATCH "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+(@[0-9]+)" m "${line}")
  set(name ${CMAKE_MATCH_1})
  set(ordinal ${CMAKE_MATCH_2})
  string(REGEX MATCH " T _${name}@([0-9]+)" m "${symbols}")
  if(NOT m)
    message(FATAL_ERROR "no stdcall definition of ${name} in ${OBJECTS}")
  endif()
  string(APPEND decorated "  ${name}@${CMAKE_MATCH_1} ${ordinal}\n")
endforeach()
file(WRITE ${WORK}/QUOR32.decorated.def "${decorated}")
execute_process(COMMAND ${DLLTOOL} --kill-at -d ${WORK}/QUOR32.decorated.def -D QUOR32.DLL -l ${OUT}
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "dlltool failed")
endif()
