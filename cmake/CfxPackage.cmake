# What a program of its own needs to build against an installation: the headers it
# includes, below include/ under the paths the tree uses (so nothing is rewritten),
# a pkg-config file (lib/pkgconfig/cfx.pc) and a CMake package (lib/cmake/cfx/).
# Both name the include directory, libcfx and libcfxutils, and a run path to the
# installation directory, so a program finds the libraries without one of its own.
#
# The headers are the entry library's and what they include, the exported GUID
# functions, the allocator, the start-up options, the error codes and the core
# dictionary's IDs. They hold to C++17: none of the store's own string or container
# headers is among them (cfxGuidApi.h is the exported part of cfxGuidText.h).
set(CFX_CLIENT_HEADERS
  datadictionary/cfxCoreIDs.h
  source/Common/IcfxEnum.h
  source/Common/IcfxForward.h
  source/Common/IcfxObject.h
  source/Common/IcfxQuery.h
  source/Common/IcfxStorage.h
  source/Common/IcfxStorageObserver.h
  source/Common/cfxErrors.h
  source/Common/cfxGuidApi.h
  source/Common/cfxMemory.h
  source/Common/cfxStartupOptions.h
  source/Common/cfxTarget.h
  source/Common/cfxTypes.h
  source/Servers/Stub/cfx.h
  support/ComBase.h
  support/HResult.h
)
foreach(header ${CFX_CLIENT_HEADERS})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION include/${folder})
endforeach()

# The package's version is the libraries' interface version.
get_target_property(CFX_PACKAGE_VERSION cfxutils VERSION)

# The CMake package finds its installation from where it lies; the pkg-config file
# names it absolutely (a run path through "${pcfiledir}/../.." would hold in the
# program too, but unreadably), so it is written when it is installed, with the
# prefix of that installation.
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/package/cfxConfigVersion.cmake
  VERSION ${CFX_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/cfxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/package/cfxConfig.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/package/cfxConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/package/cfxConfigVersion.cmake
        DESTINATION lib/cmake/cfx)
# Installations of one tree into two prefixes may run at once (the tests do): each
# writes a file of its own, and removes it once installed.
install(CODE "
  set(CFX_PACKAGE_VERSION ${CFX_PACKAGE_VERSION})
  set(CFX_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 cfx_pc_name \"\${CMAKE_INSTALL_PREFIX}\")
  set(cfx_pc \"${CMAKE_CURRENT_BINARY_DIR}/package/cfx-\${cfx_pc_name}.pc\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/package/cfx.pc.in\" \"\${cfx_pc}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/pkgconfig\"
       TYPE FILE RENAME cfx.pc FILES \"\${cfx_pc}\")
  file(REMOVE \"\${cfx_pc}\")
")
