# 32-bit ARM nodes (Debian armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RIG_TRIPLET arm-linux-gnueabihf)
set(RIG_QEMU qemu-arm)
set(RIG_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
