# What each fuzz harness needs besides the library. Shared by the libFuzzer
# build (fuzz/CMakeLists.txt) and the seed replays of the test build
# (tests/CMakeLists.txt), so that both build a harness the same way.
function(tulvex_fuzz_harness target harness)
  target_link_libraries(${target} PRIVATE tulvex::json tulvex)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  tulvex_warnings(${target})
  if(harness STREQUAL "Utf8Fuzzer")
    # simdjson is the third opinion on UTF-8.
    target_link_libraries(${target} PRIVATE simdjson::simdjson)
  elseif(harness STREQUAL "JsonParserFuzzer")
    # simdjson's DOM is the judge of JSON text that the import must agree with.
    target_link_libraries(${target} PRIVATE simdjson::simdjson)
  elseif(harness STREQUAL "CliFuzzer")
    # The command-line tool as a function, from the tools' library.
    target_link_libraries(${target} PRIVATE tulvex_tools)
  endif()
endfunction()
