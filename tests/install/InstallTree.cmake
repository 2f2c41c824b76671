# Installs the build tree afresh under PREFIX and checks the installed layout: the
# libraries in the installation directory, the core dictionary in DataDictionaries/.
#   cmake -DBUILD=<build tree> -DPREFIX=<directory> -P InstallTree.cmake
if(NOT BUILD OR NOT PREFIX)
  message(FATAL_ERROR "usage: -DBUILD=<build tree> -DPREFIX=<directory>")
endif()
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(file libcfxdb.so libcfxutils.so libcfxutils.so.5 libcfxin.so libcfx.so
             DataDictionaries/libcfxdd.so DataDictionaries/libcfxdd.so.5)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "${file} is not installed under ${PREFIX}")
  endif()
endforeach()
