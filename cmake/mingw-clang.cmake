# Cross-build for 64-bit Windows with clang and lld against mingw-w64's headers
# and import libraries. The posix-thread libstdc++ is the one the tests link:
# the win32-thread variant lacks std::mutex, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# Both folders are found when configuring (or given: -DLLVM_BIN=...,
# -DMINGW_GCC_DIR=...); the compiler checks that try_compile runs use the
# same ones.
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-dirs.cmake)
tarvel_toolchain_dir(LLVM_BIN tarvel_find_llvm_bin tarvel_llvm_bin_problem
                     "Directory of clang, lld and the llvm tools")
tarvel_toolchain_dir(MINGW_GCC_DIR tarvel_find_mingw_gcc_dir tarvel_mingw_gcc_problem
                     "mingw-w64 gcc install (posix threads)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LLVM_BIN MINGW_GCC_DIR)

set(CMAKE_CXX_COMPILER ${LLVM_BIN}/clang++)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_ASM_COMPILER ${LLVM_BIN}/clang)
set(CMAKE_ASM_COMPILER_TARGET x86_64-w64-mingw32)
set(CMAKE_AR ${LLVM_BIN}/llvm-ar)
set(CMAKE_RANLIB ${LLVM_BIN}/llvm-ranlib)

# clang's mingw driver picks the win32-thread library by itself; point it at
# the posix one explicitly, for headers and for linking.
set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${MINGW_GCC_DIR}/include/c++ -isystem ${MINGW_GCC_DIR}/include/c++/x86_64-w64-mingw32 -isystem ${MINGW_GCC_DIR}/include/c++/backward")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${MINGW_GCC_DIR}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

