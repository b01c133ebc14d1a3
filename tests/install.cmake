# The installed package must work from another project. Sanitized builds are
# skipped: a consumer would have to link the sanitizer runtimes too.
if(NOT TULVEX_SANITIZE AND NOT TULVEX_TSAN)
  add_test(NAME InstallConsumer
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install-consumer.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(InstallConsumer PROPERTIES TIMEOUT 600)
endif()
