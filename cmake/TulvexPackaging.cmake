# Debian packages, one per install component, built by `cpack -G DEB` (the
# `package` target). A component becomes a package with one call:
#
#   tulvex_package(<component> <package name> "<one-line summary>"
#                  [SECTION <Debian section, libs by default>]
#                  [DEPENDS <components of this project>...]
#                  [EXTRA_DEPENDS "<Debian dependency>"...])
#
# and tulvex_packaging() at the end of the top-level CMakeLists.txt writes the
# CPack configuration. Dependencies on shared libraries outside this project
# come from dpkg-shlibdeps; DEPENDS names the packages of this project that a
# package needs at exactly this version; EXTRA_DEPENDS what the files need
# besides shared libraries (headers of other -dev packages, ...).
function(tulvex_package component package summary)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "SECTION" "DEPENDS;EXTRA_DEPENDS")
  if(NOT arg_SECTION)
    set(arg_SECTION libs)
  endif()
  set_property(GLOBAL APPEND PROPERTY TULVEX_PACKAGES ${component})
  set_property(GLOBAL PROPERTY TULVEX_PACKAGE_${component}_NAME ${package})
  set_property(GLOBAL PROPERTY TULVEX_PACKAGE_${component}_SUMMARY "${summary}")
  set_property(GLOBAL PROPERTY TULVEX_PACKAGE_${component}_SECTION ${arg_SECTION})
  set_property(GLOBAL PROPERTY TULVEX_PACKAGE_${component}_DEPENDS ${arg_DEPENDS})
  set_property(GLOBAL PROPERTY TULVEX_PACKAGE_${component}_EXTRA_DEPENDS ${arg_EXTRA_DEPENDS})
endfunction()

macro(tulvex_packaging)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tulvex)
  set(CPACK_PACKAGE_VENDOR "Tulvex developers")
  set(CPACK_PACKAGE_CONTACT "Tulvex developers <tulvex@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  # Installed under /usr, so find_package(tulvex) and pkg-config find the
  # package without a prefix, and the shared libraries are on the loader's path.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The project's own shared libraries, for dpkg-shlibdeps to find when it
  # looks at the tools and the JSON layer.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  get_property(tulvex_components GLOBAL PROPERTY TULVEX_PACKAGES)
  set(CPACK_COMPONENTS_ALL ${tulvex_components})
  foreach(c ${tulvex_components})
    string(TOUPPER ${c} C)
    get_property(name GLOBAL PROPERTY TULVEX_PACKAGE_${c}_NAME)
    get_property(summary GLOBAL PROPERTY TULVEX_PACKAGE_${c}_SUMMARY)
    get_property(section GLOBAL PROPERTY TULVEX_PACKAGE_${c}_SECTION)
    get_property(needs GLOBAL PROPERTY TULVEX_PACKAGE_${c}_DEPENDS)
    get_property(extra GLOBAL PROPERTY TULVEX_PACKAGE_${c}_EXTRA_DEPENDS)
    set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${name})
    set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${section})
    # Below the project's one-line summary, which is the synopsis.
    set(CPACK_DEBIAN_${C}_DESCRIPTION "${summary}")
    set(depends ${extra})
    foreach(n ${needs})
      get_property(n_name GLOBAL PROPERTY TULVEX_PACKAGE_${n}_NAME)
      list(APPEND depends "${n_name} (= ${PROJECT_VERSION})")
    endforeach()
    list(JOIN depends ", " depends)
    set(CPACK_DEBIAN_${C}_PACKAGE_DEPENDS "${depends}")
  endforeach()
  include(CPack)
endmacro()
