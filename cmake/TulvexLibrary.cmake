# tulvex_library(<target> <file name> SOURCES ... [PRIVATE deps...] [USES our libs...])
#
# Compiles the sources once, position independent, into <target>_objects and
# makes from those objects the static library <target> and the shared library
# <target>_shared, both lib<file name> on disk, the shared one with a soname
# of the major version. PRIVATE names third-party dependencies of both; USES
# names libraries of this project, the static ones link the static and the
# shared ones the shared variant.
function(tulvex_library target name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;PRIVATE;USES")
  set(shared_uses)
  foreach(lib ${arg_USES})
    list(APPEND shared_uses ${lib}_shared)
  endforeach()

  add_library(${target}_objects OBJECT ${arg_SOURCES})
  set_target_properties(${target}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target}_objects PRIVATE ${arg_PRIVATE} PUBLIC ${arg_USES})
  tulvex_warnings(${target}_objects)

  add_library(${target} STATIC $<TARGET_OBJECTS:${target}_objects>)
  add_library(${target}_shared SHARED $<TARGET_OBJECTS:${target}_objects>)
  target_link_libraries(${target} PRIVATE ${arg_PRIVATE} PUBLIC ${arg_USES})
  target_link_libraries(${target}_shared PRIVATE ${arg_PRIVATE} PUBLIC ${shared_uses})
  set_target_properties(${target}_shared PROPERTIES VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  foreach(t ${target}_objects ${target} ${target}_shared)
    target_include_directories(${t} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_compile_features(${t} PUBLIC cxx_std_20)
  endforeach()
  set_target_properties(${target} ${target}_shared PROPERTIES OUTPUT_NAME ${name})
endfunction()
