# Cross build for the 32-bit ARM target; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The emulator's slice allocator keeps a lock of its own, which a thread that
# ends takes to hand back its caches: a child forked from a test at that moment
# never gets it and hangs at the first code it translates, before its exec.
# With plain malloc, which the C library makes safe across a fork, it cannot.
# Children exec'd through binfmt_misc inherit the setting.
set(CMAKE_CROSSCOMPILING_EMULATOR env G_SLICE=always-malloc qemu-arm -L /usr/arm-linux-gnueabihf)
# iconv's modules of the ARM C library, unpacked from the armhf libc6 package by
# scripts/install-deps.
set(CFX_TARGET_GCONV_PATH /usr/local/lib/cfx-armhf-gconv)
# Everything is built with one compiler, so the old-ABI notes about parameter passing do not apply.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
