# linux/arm64 with Debian's cross compiler (g++-aarch64-linux-gnu), against a
# sysroot unpacked from Debian's arm64 packages (scripts/arm64-sysroot.sh):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/linux-arm64.cmake -DKIVO_ARM64_SYSROOT=DIR
#         -DKIVO_PLUGIN_ONLY=ON ...
# The code generators (protoc, grpc_cpp_plugin, flatc) are the build
# machine's (CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIVO_ARM64_SYSROOT)
if(NOT KIVO_ARM64_SYSROOT OR NOT IS_DIRECTORY "${KIVO_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "KIVO_ARM64_SYSROOT must name a sysroot made by scripts/arm64-sysroot.sh")
endif()
set(CMAKE_SYSROOT "${KIVO_ARM64_SYSROOT}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")

# The libraries' own dependencies (Abseil behind gRPC, ...) are found in the
# sysroot, not on the build machine.
string(JOIN ":" _kivo_libs "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu" "${CMAKE_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_kivo_libs}")
