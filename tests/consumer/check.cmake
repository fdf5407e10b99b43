# Configures and builds the consumer, then runs both programs on the sample archive and the
# codecs' program.
file(REMOVE_RECURSE ${BUILD_DIR})
# With this build's generator and compilers, which are the ones known to be installed.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${BUILD_DIR} -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
                        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DPELTO_SOURCE_DIR=${PELTO_SOURCE_DIR}
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} -j 4 RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed")
endif()
execute_process(COMMAND ${BUILD_DIR}/consumer_c ${SAMPLE} RESULT_VARIABLE rc OUTPUT_VARIABLE paths)
if(rc OR NOT paths MATCHES "pelto.pkg/Payload" OR NOT paths MATCHES "\n35194 bytes streamed")
  message(FATAL_ERROR "the C consumer failed: ${paths}")
endif()
execute_process(COMMAND ${BUILD_DIR}/consumer_cxx ${SAMPLE} RESULT_VARIABLE rc OUTPUT_VARIABLE bytes)
if(rc OR NOT bytes MATCHES "^35194 bytes")
  message(FATAL_ERROR "the C++ consumer failed: ${bytes}")
endif()
execute_process(COMMAND ${BUILD_DIR}/consumer_codecs RESULT_VARIABLE rc OUTPUT_VARIABLE decoded)
if(rc OR NOT decoded STREQUAL "3000 bytes, sha1 88ddc27ad55017b0fa02733edf579dcc29c05a98\n")
  message(FATAL_ERROR "the codecs' consumer failed: ${decoded}")
endif()
