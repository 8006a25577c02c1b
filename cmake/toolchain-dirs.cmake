# The two folders the cross build takes its tools from, found when it is
# configured rather than written down, so that any Debian release's
# packages do:
#
#   MINGW_GCC_DIR  mingw-w64's gcc with posix threads (what
#                  x86_64-w64-mingw32-g++-posix names as its libgcc's
#                  folder): the libstdc++ headers and libraries
#   LLVM_BIN       clang, lld and the llvm tools: the highest
#                  /usr/lib/llvm-N/bin, N from TARVEL_OLDEST_LLVM on, that
#                  holds all of them and the fuzzer's run-time library
#
# Each is a cache setting a user can override (-DLLVM_BIN=/opt/llvm/bin). A
# folder that is missing or lacks what the build needs stops configure with
# one line naming the Debian package to install. A value this file found
# itself is looked for again at every configure, so an upgraded compiler
# (gcc 12 to 14) is followed; a value a user gave is only checked.
#
# Run as a script, it prints what it finds, for the scripts that need the
# same folders before or without a build tree:
#
#   cmake -P cmake/toolchain-dirs.cmake      # LLVM_BIN=...  MINGW_GCC_DIR=...
#
# (an empty value, and the reason on stderr, for one it cannot find).

# The oldest LLVM the build and its tests are known to work with (the
# stub's control-flow guard, -mguard=cf, needs a recent clang for mingw).
set(TARVEL_OLDEST_LLVM 19)
set(TARVEL_MINGW_GXX x86_64-w64-mingw32-g++-posix)
set(TARVEL_MINGW_GXX_PACKAGE g++-mingw-w64-x86-64-posix)

# Why DIR cannot be the mingw-w64 gcc folder (into OUT), or "".
function(tarvel_mingw_gcc_problem dir out)
  if(NOT IS_DIRECTORY "${dir}")
    set(${out} "the mingw-w64 gcc folder ${dir} does not exist: install ${TARVEL_MINGW_GXX_PACKAGE}, or set MINGW_GCC_DIR" PARENT_SCOPE)
  elseif(NOT EXISTS "${dir}/include/c++/cstddef")
    set(${out} "the mingw-w64 gcc folder ${dir} has no C++ headers (include/c++/cstddef): install ${TARVEL_MINGW_GXX_PACKAGE}, or set MINGW_GCC_DIR" PARENT_SCOPE)
  elseif(NOT EXISTS "${dir}/libgcc.a")
    set(${out} "the mingw-w64 gcc folder ${dir} has no libgcc.a: install ${TARVEL_MINGW_GXX_PACKAGE}, or set MINGW_GCC_DIR" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The folder the installed posix-thread cross g++ takes libgcc from (into
# OUT), and why none could be had (into OUT_PROBLEM).
function(tarvel_find_mingw_gcc_dir out out_problem)
  set(dir "")
  execute_process(COMMAND ${TARVEL_MINGW_GXX} -print-libgcc-file-name
                  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND IS_ABSOLUTE "${libgcc}")
    get_filename_component(dir "${libgcc}" DIRECTORY)
    get_filename_component(dir "${dir}" REALPATH)
  endif()
  if(dir STREQUAL "")
    set(problem "no ${TARVEL_MINGW_GXX} names its gcc folder: install ${TARVEL_MINGW_GXX_PACKAGE}, or set MINGW_GCC_DIR")
  else()
    tarvel_mingw_gcc_problem("${dir}" problem)
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
  set(${out_problem} "${problem}" PARENT_SCOPE)
endfunction()

# Each program the build runs from LLVM_BIN, by the package that ships it
# (Debian's clang-N, lld-N, llvm-N).
set(TARVEL_LLVM_PROGRAMS
  "clang=clang" "clang++=clang" "ld.lld=lld"
  "llvm-rc=llvm" "llvm-dlltool=llvm" "llvm-ar=llvm" "llvm-ranlib=llvm"
  "llvm-readobj=llvm" "llvm-nm=llvm" "llvm-strip=llvm")

# The major version of the clang in DIR (into OUT), or "".
function(tarvel_llvm_version dir out)
  set(major "")
  if(EXISTS "${dir}/clang")
    execute_process(COMMAND "${dir}/clang" -dumpversion OUTPUT_VARIABLE version
                    RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(status EQUAL 0 AND version MATCHES "^([0-9]+)")
      set(major ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} "${major}" PARENT_SCOPE)
endfunction()

# Why DIR cannot be LLVM_BIN (into OUT), or "". Debian's own folders
# (/usr/lib/llvm-N/bin) name the versioned package that is missing.
function(tarvel_llvm_bin_problem dir out)
  set(suffix "")
  if(dir MATCHES "^/usr/lib/llvm-([0-9]+)/bin/?$")
    set(suffix "-${CMAKE_MATCH_1}")
  endif()
  set(problem "")
  if(NOT IS_DIRECTORY "${dir}")
    set(problem "the LLVM folder ${dir} does not exist: install clang${suffix} lld${suffix} llvm${suffix}, or set LLVM_BIN")
  else()
    foreach(entry ${TARVEL_LLVM_PROGRAMS})
      string(REGEX MATCH "^(.*)=(.*)$" matched "${entry}")
      if(NOT EXISTS "${dir}/${CMAKE_MATCH_1}")
        set(problem "the LLVM folder ${dir} has no ${CMAKE_MATCH_1}: install ${CMAKE_MATCH_2}${suffix}, or set LLVM_BIN")
        break()
      endif()
    endforeach()
  endif()
  if(problem STREQUAL "")
    tarvel_llvm_version("${dir}" major)
    if(major STREQUAL "")
      set(problem "the clang in ${dir} does not say its version: install clang${suffix}, or set LLVM_BIN")
    elseif(major LESS TARVEL_OLDEST_LLVM)
      set(problem "the LLVM in ${dir} is version ${major}, older than ${TARVEL_OLDEST_LLVM}: install clang-${TARVEL_OLDEST_LLVM} lld-${TARVEL_OLDEST_LLVM} llvm-${TARVEL_OLDEST_LLVM} libclang-rt-${TARVEL_OLDEST_LLVM}-dev or newer, or set LLVM_BIN")
    else()
      # The cabinet writer's sanitized build links libFuzzer.
      get_filename_component(prefix "${dir}" DIRECTORY)
      file(GLOB fuzzer "${prefix}/lib/clang/*/lib/*/libclang_rt.fuzzer*.a")
      if(NOT fuzzer)
        set(problem "the LLVM in ${dir} has no fuzzer run-time library: install libclang-rt${suffix}-dev, or set LLVM_BIN")
      endif()
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# The highest /usr/lib/llvm-N/bin with no problem (into OUT), and the
# problem of the highest one when none will do (into OUT_PROBLEM).
function(tarvel_find_llvm_bin out out_problem)
  file(GLOB candidates LIST_DIRECTORIES true "/usr/lib/llvm-*")
  set(versions "")
  foreach(candidate ${candidates})
    if(candidate MATCHES "/llvm-([0-9]+)$")
      list(APPEND versions ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(SORT versions COMPARE NATURAL ORDER DESCENDING)
  set(first_problem "")
  foreach(version ${versions})
    set(dir /usr/lib/llvm-${version}/bin)
    tarvel_llvm_bin_problem(${dir} problem)
    if(problem STREQUAL "")
      set(${out} ${dir} PARENT_SCOPE)
      set(${out_problem} "" PARENT_SCOPE)
      return()
    endif()
    if(first_problem STREQUAL "")
      set(first_problem "${problem}")
    endif()
  endforeach()
  if(first_problem STREQUAL "")
    set(first_problem "no LLVM in /usr/lib/llvm-*: install clang lld llvm libclang-rt-dev (version ${TARVEL_OLDEST_LLVM} or newer; scripts/bootstrap.sh picks one), or set LLVM_BIN")
  endif()
  set(${out} "" PARENT_SCOPE)
  set(${out_problem} "${first_problem}" PARENT_SCOPE)
endfunction()

# Sets the cache setting NAME: the value a user gave, checked with CHECK,
# or what FIND finds (again at every configure). Stops configure with the
# problem, in one line, when there is one.
macro(tarvel_toolchain_dir name find check doc)
  if(DEFINED CACHE{${name}} AND NOT "${${name}}" STREQUAL "$CACHE{TARVEL_FOUND_${name}}")
    cmake_language(CALL ${check} "${${name}}" tarvel_problem)
  else()
    cmake_language(CALL ${find} tarvel_found tarvel_problem)
    set(${name} "${tarvel_found}" CACHE PATH "${doc}" FORCE)
    set(TARVEL_FOUND_${name} "${tarvel_found}" CACHE INTERNAL "${name} as found, not given")
  endif()
  if(NOT tarvel_problem STREQUAL "")
    # The leading space keeps CMake from wrapping the line.
    message(FATAL_ERROR " ${tarvel_problem}")
  endif()
endmacro()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(setting "LLVM_BIN;tarvel_find_llvm_bin" "MINGW_GCC_DIR;tarvel_find_mingw_gcc_dir")
    list(GET setting 0 name)
    list(GET setting 1 find)
    cmake_language(CALL ${find} found problem)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${name}=${found}")
    if(NOT problem STREQUAL "")
      message(NOTICE "${problem}")
    endif()
  endforeach()
endif()
