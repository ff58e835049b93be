# 32-bit ARM, hard float (armhf): g++-arm-linux-gnueabihf, run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PELORA_CROSS_TRIPLE arm-linux-gnueabihf)
set(PELORA_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
