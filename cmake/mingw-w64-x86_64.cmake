# Cross build for Windows x86-64 with Debian's mingw-w64 (posix threads);
# ctest runs the Windows programs under Wine in the build's own prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The emulator is one program (ctest passes a list emulator on as one word):
# a wrapper in the build folder that names the build's own Wine prefix.
file(WRITE "${CMAKE_BINARY_DIR}/wine-run"
     "#!/bin/sh\nexec '${CMAKE_CURRENT_LIST_DIR}/wine-run' '${CMAKE_BINARY_DIR}/wineprefix' \"$@\"\n")
file(CHMOD "${CMAKE_BINARY_DIR}/wine-run" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_BINARY_DIR}/wine-run")
