# cfx_install_library(TARGET [FOLDER folder]): a library the store delivers, built where
# the installation keeps it and installed there by `cmake --install`.
#
# The installation directory holds the libraries ("lib" + name + ".so", the name the
# loaders form) and, one level down, the folders of plug-ins such as DataDictionaries/.
# The build tree has the same layout with its top directory as the installation
# directory, and each library carries the same run path in both: its own directory
# ($ORIGIN), or for a plug-in the installation directory above it ($ORIGIN/..). So
# every library finds what it links in either tree, loaded by a process that holds
# nothing else of the store.
function(cfx_install_library target)
  cmake_parse_arguments(L "" "FOLDER" "" ${ARGN})
  if(L_FOLDER)
    set(output ${CMAKE_BINARY_DIR}/${L_FOLDER})
    set(destination ${L_FOLDER})
    set(run_path "$ORIGIN/..")
  else()
    set(output ${CMAKE_BINARY_DIR})
    set(destination .)
    set(run_path "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${output}
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${run_path}")
  install(TARGETS ${target} LIBRARY DESTINATION ${destination})
endfunction()
