# cfx_unity_alone(TARGET SOURCES...): these sources of TARGET compile on their own,
# outside its batches (paths from the top of the tree). Targets this configuration
# does not build are passed over.
function(cfx_unity_alone target)
  if(NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
