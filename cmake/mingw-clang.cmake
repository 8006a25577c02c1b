# Cross-build for 64-bit Windows with clang and lld against mingw-w64's headers
# and import libraries. The posix-thread libstdc++ is the one the tests link:
# the win32-thread variant lacks std::mutex, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LLVM_BIN /usr/lib/llvm-19/bin CACHE PATH "Directory of clang, lld and the llvm tools")
set(MINGW_GCC_DIR /usr/lib/gcc/x86_64-w64-mingw32/12-posix CACHE PATH "mingw-w64 gcc install (posix threads)")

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

