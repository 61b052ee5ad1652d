# Read at the end of project(), after CMake's Windows platform files (which would put the DLL
# import libraries, .dll.a, first): find_library and pkg-config's imported targets take the
# static libraries. Qt's import libraries are named .a as well.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
