# The same sources as the x86 real-time build, for 64-bit Windows, so that their
# tests run under wine64 (these machines run no 32-bit x86 code). Each CTest run
# makes one wine prefix in the build tree (tests/objectdb/realtime).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The prefix lives in the build tree, and so does the folder of wine's server
# (made under TMPDIR, and never removed); wine's own messages are off.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix TMPDIR=${CMAKE_BINARY_DIR}
    WINEDEBUG=-all /usr/lib/wine/wine64)
