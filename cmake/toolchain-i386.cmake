# 32-bit PC (Debian i386) with Debian's cross compiler g++-i686-linux-gnu.
# Libraries come from the multiarch packages of architecture i386
# (libusb-0.1-4:i386, libgtest-dev:i386); scripts/cross.sh installs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# Headers and libraries of the target only; programs (cmake's own helpers)
# from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config (the NATS client library) reads the target's .pc files, not
# the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig")

# An amd64 kernel with IA32 emulation runs the i386 programs directly. On a
# kernel without it, configure with -DCMAKE_CROSSCOMPILING_EMULATOR=qemu-i386.

