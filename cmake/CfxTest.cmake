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
