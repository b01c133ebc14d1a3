# Decides whether the Python module can be built: it needs Python's headers
# and pybind11. The module is meant for the system's interpreter, so that one
# is preferred over whatever python3 comes first on PATH.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the module is built for")
endif()
find_package(Python3 QUIET COMPONENTS Interpreter Development.Module)
if(Python3_FOUND)
  find_package(pybind11 CONFIG QUIET)
endif()
if(Python3_FOUND AND pybind11_FOUND)
  set(TULVEX_PYTHON_DEFAULT ON)
else()
  set(TULVEX_PYTHON_DEFAULT OFF)
endif()
option(TULVEX_PYTHON "Build the Python module (needs Python headers and pybind11)"
  ${TULVEX_PYTHON_DEFAULT})
