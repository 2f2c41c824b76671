# cfx_add_test(NAME SOURCES... LIBS...): one GoogleTest program per area, registered
# with CTest. The shared main gives every test its own temporary directory.
function(cfx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE cfx_test_main ${T_LIBS} GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
  if(name IN_LIST CFX_LONGEST_TESTS)
    set_tests_properties(${name} PROPERTIES COST 100)
  elseif(name IN_LIST CFX_LONGER_TESTS)
    set_tests_properties(${name} PROPERTIES COST 50)
  endif()
  # The target C library's character-set modules, when the tool chain names them
  # (the cross tool chain ships none; the target's own C library package does).
  if(CFX_TARGET_GCONV_PATH)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "GCONV_PATH=${CFX_TARGET_GCONV_PATH}")
  endif()
endfunction()

# GCC 12 at -O3 follows a vector's growth from empty into copies it believes
# overflow (the wire-byte builders of the RPC and stub tests, which benchmarks
# share); it is wrong there, and GCC 13 no longer says so. For the directory.
macro(cfx_quiet_gcc12_wire_builders)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options($<$<CONFIG:Release>:-Wno-stringop-overflow> $<$<CONFIG:Release>:-Wno-stringop-overread>
                        $<$<CONFIG:Release>:-Wno-array-bounds>)
  endif()
endmacro()
