# Cross-compiles for 64-bit Arm Linux with Debian's cross toolchain
# (crossbuild-essential-arm64), against the arm64 -dev packages installed through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch puts the arm64 libraries and .pc files under /usr/lib/aarch64-linux-gnu, beside
# the machine's own: pkg-config must read only those (and the arch-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The Debian package's architecture (CPack would take the machine's own); its Depends come
# from dpkg-shlibdeps, which finds the arm64 libraries where multiarch installed them.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
