# String routine tests that need a process of their own: the first calls
# through the routine pointers, and the switch that cannot be undone.
find_package(Threads REQUIRED)
foreach(test_name AsmFunctionsFirstCall AsmFunctionsDisabled)
  add_executable(${test_name} ${CMAKE_CURRENT_SOURCE_DIR}/${test_name}.cpp)
  target_link_libraries(${test_name} PRIVATE tulvex GTest::gtest GTest::gtest_main
    Threads::Threads)
  target_include_directories(${test_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  tulvex_warnings(${test_name})
  add_test(NAME ${test_name} COMMAND ${test_name})
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 300)
endforeach()
