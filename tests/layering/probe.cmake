# Builds the two layering probes: the allowed one must compile, the forbidden one must fail
# because its header is not found.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layering_probe_allowed
                RESULT_VARIABLE allowed_rc OUTPUT_VARIABLE allowed_out ERROR_VARIABLE allowed_out)
if(NOT allowed_rc EQUAL 0)
  message(FATAL_ERROR "the allowed include did not compile:\n${allowed_out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target layering_probe_forbidden
                RESULT_VARIABLE forbidden_rc OUTPUT_VARIABLE forbidden_out
                ERROR_VARIABLE forbidden_out)
if(forbidden_rc EQUAL 0)
  message(FATAL_ERROR "the forbidden include compiled: the include interfaces leak")
endif()
if(NOT forbidden_out MATCHES "tools/registry.h: No such file or directory")
  message(FATAL_ERROR "the forbidden probe failed for another reason:\n${forbidden_out}")
endif()
