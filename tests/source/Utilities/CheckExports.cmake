# Checks a built library: cmake -DREADELF=... -DLIBRARY=<file> -DEXPORTS=<map> [-DSONAME=<name>]
# [-DCOUNT=<n>] [-DSYMBOLIC=ON] -P. Its shared-object name, and that its defined dynamic
# symbols are exactly the exports the map lists (besides the tool chain's own), and that
# the map lists that many; with SYMBOLIC, that it binds its calls to its own exports
# inside itself. The defaults are the utility library's: libcfxutils.so.5, 65 (the 65 functions of its interface).
if(NOT READELF OR NOT EXISTS "${LIBRARY}" OR NOT EXISTS "${EXPORTS}")
  message(FATAL_ERROR "usage: -DREADELF=<readelf> -DLIBRARY=<library> -DEXPORTS=<map> [-DSONAME=...] [-DCOUNT=...]")
endif()
if(NOT SONAME)
  set(SONAME libcfxutils.so.5)
endif()
if(NOT COUNT)
  set(COUNT 65)
endif()

execute_process(COMMAND ${READELF} -d -W ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
string(REPLACE "." "\\." soname_pattern "${SONAME}")
if(failed OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[${soname_pattern}\\]")
  message(FATAL_ERROR "shared-object name is not ${SONAME}:\n${dynamic}")
endif()

file(STRINGS ${EXPORTS} lines REGEX "^    [A-Za-z0-9_]+;$")
set(expected "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ +([A-Za-z0-9_]+);$" "\\1" name "${line}")
  list(APPEND expected ${name})
endforeach()
list(LENGTH expected count)
if(NOT count EQUAL COUNT)
  message(FATAL_ERROR "the map lists ${count} exports, not ${COUNT}")
endif()

if(SYMBOLIC AND NOT dynamic MATCHES "\\(SYMBOLIC\\)")
  message(FATAL_ERROR "${LIBRARY} does not bind its own exports inside itself:\n${dynamic}")
endif()

execute_process(COMMAND ${READELF} --dyn-syms -W ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf --dyn-syms failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" rows "${symbols}")
set(defined "")
foreach(row IN LISTS rows)
  # Num: Value Size Type Bind Vis Ndx Name; undefined ones have Ndx UND.
  if(row MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ +[A-Z_]+ +(GLOBAL|WEAK|UNIQUE) +[A-Z]+ +([0-9]+|ABS) +([^ @]+)")
    list(APPEND defined ${CMAKE_MATCH_3})
  endif()
endforeach()
# The tool chain's own markers.
list(REMOVE_ITEM defined _init _fini _edata _end __bss_start __bss_start__ __bss_end__ _bss_end__ __end__)
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${defined})
  message(FATAL_ERROR "defined dynamic symbols differ from the exports\nextra: ${extra}\nmissing: ${missing}")
endif()
