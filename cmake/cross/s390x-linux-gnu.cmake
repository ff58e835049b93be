# 64-bit IBM Z, big-endian: g++-s390x-linux-gnu, run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(PELORA_CROSS_TRIPLE s390x-linux-gnu)
set(PELORA_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
