# Shared by the per-board toolchain files, which set RIG_TRIPLET and
# RIG_QEMU first. Debian's cross compilers with the target's libraries
# installed through multiarch (/usr/lib/<triplet>): no sysroot, so the host's
# own /usr/include is shared and only library folders differ.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${RIG_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RIG_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${RIG_TRIPLET})

# Keep every find_* away from the build machine's libraries and CMake package
# files: with no sysroot, /usr/lib/x86_64-linux-gnu would otherwise be a
# valid prefix and a host GTest or toml++ config would be taken silently.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH
  OUTPUT_VARIABLE _rig_build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _rig_build_multiarch)
  set(_rig_build_multiarch x86_64-linux-gnu)
endif()
list(APPEND CMAKE_IGNORE_PATH
  /usr/lib/${_rig_build_multiarch}
  /usr/lib/${_rig_build_multiarch}/cmake
  /lib/${_rig_build_multiarch})
foreach(_rig_pkg GTest tomlplusplus)
  list(APPEND CMAKE_IGNORE_PATH /usr/lib/${_rig_build_multiarch}/cmake/${_rig_pkg})
endforeach()

# pkg-config must read the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${RIG_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-user runs the target's tests. No -L and no QEMU_LD_PREFIX: the target
# loader and libc both come from the multiarch folders, and mixing them with
# another copy makes the first std::thread crash or hang. binfmt_misc is not
# relied upon, so CTest must name the emulator. "-E" hands every test started
# this way RIG_UNDER_EMULATION, so a test that needs what qemu-user cannot
# translate (MCAST_JOIN_GROUP, IP_MULTICAST_IF) can skip and say why.
find_program(RIG_QEMU_PROGRAM ${RIG_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RIG_QEMU_PROGRAM} -E RIG_UNDER_EMULATION=${RIG_QEMU})
# The same in a variable of ours, for tests started through a wrapper (a
# network namespace, unshare), which CTest does not prefix with the emulator:
#   add_test(NAME t COMMAND wrapper ... ${RIG_TEST_EMULATOR} $<TARGET_FILE:t>)
# It is empty in a native build.
set(RIG_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
