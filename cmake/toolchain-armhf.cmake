# 32-bit ARM hard-float (Debian armhf, e.g. a Raspberry Pi) with Debian's
# cross compiler g++-arm-linux-gnueabihf. Libraries come from the multiarch
# packages of architecture armhf; scripts/cross.sh installs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config (the NATS client library) reads the target's .pc files, not
# the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")

# ctest and gtest_discover_tests put the emulator in front of every target
# program; tests that start a program themselves get it through
# vesktest::command_for(). Plain qemu-arm finds the armhf loader and libraries
# in their multiarch places; "-L /usr/arm-linux-gnueabihf" would mix the
# cross toolchain's loader with the multiarch libc.
find_program(VESK_QEMU_ARM qemu-arm)
if(VESK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU_ARM})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
endif()

# GCC notes that the passing of some vector iterators changed in GCC 7.1;
# everything here is built by one compiler, so the note never applies.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
