# Cross-builds for Linux with Debian's cross compilers (g++-TRIPLE) and runs every target program
# under qemu-user, with the target's libraries from /usr/TRIPLE. Included by the per-target files
# here, which set PELORA_CROSS_TRIPLE, PELORA_CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${PELORA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELORA_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PELORA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# BOTH, so that the install check finds the package it staged in the build tree.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(PELORA_CROSS_EMULATOR ${PELORA_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${PELORA_CROSS_EMULATOR};-L;/usr/${PELORA_CROSS_TRIPLE}")
