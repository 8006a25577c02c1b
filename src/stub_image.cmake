# Delay-load import libraries. mingw-w64's own import libraries are in a
# format lld cannot turn into delay imports, so short-format ones are made
# from our own lists of the functions the stub calls.
set(STUB_DELAY_LIBS)
foreach(dll advapi32 shell32)
  set(lib ${STUB_KIT_DIR}/lib${dll}_delay.a)
  add_custom_command(
    OUTPUT ${lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${STUB_KIT_DIR}
    COMMAND ${LLVM_BIN}/llvm-dlltool -m i386:x86-64
            -d ${CMAKE_CURRENT_SOURCE_DIR}/driver/delayload/${dll}.def -l ${lib}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/driver/delayload/${dll}.def
    COMMENT "Delay-load import library for ${dll}")
  list(APPEND STUB_DELAY_LIBS ${lib})
endforeach()

set(STUB_LINK_OPTIONS
  --target=x86_64-w64-mingw32
  -fuse-ld=lld
  -nostdlib
  -Wl,--entry=EntryPoint
  -Wl,--subsystem,windows
  -Wl,--dynamicbase
  -Wl,--high-entropy-va
  -Wl,--nxcompat
  -Wl,--guard-cf
  -Wl,--no-insert-timestamp
  -Wl,-delayload=ADVAPI32.dll
  -Wl,-delayload=SHELL32.dll)

# Everything pack hands the linker, as a JSON record.
set(STUB_KIT_FILE ${STUB_KIT_DIR}/kit.json)
set(sep "\", \"")
list(JOIN STUB_LINK_OPTIONS "${sep}" options_json)
list(JOIN STUB_DELAY_LIBS "${sep}" delay_libs_json)
file(GENERATE OUTPUT ${STUB_KIT_FILE} CONTENT
"{
  \"linker\": \"${CMAKE_CXX_COMPILER}\",
  \"options\": [\"${options_json}\"],
  \"inputs\": [\"$<JOIN:$<TARGET_OBJECTS:stub_objects>,${sep}>\",
             \"${delay_libs_json}\",
             \"${STUB_RES_FILE}\"],
  \"libraries\": [\"-lkernel32\", \"-lmingwex\"]
}
")

add_custom_target(stub_kit ALL DEPENDS ${STUB_DELAY_LIBS} stub_objects stub_resources)

# The stub without any payload.
add_custom_command(
  OUTPUT ${STUB_PLAIN_IMAGE}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/pack --kit ${STUB_KIT_DIR}
          -o ${STUB_PLAIN_IMAGE}
  DEPENDS stub_kit $<TARGET_OBJECTS:stub_objects> ${STUB_DELAY_LIBS} ${STUB_RES_FILE}
          ${PROJECT_SOURCE_DIR}/tools/pack
  COMMENT "Linking the plain stub image")
add_custom_target(stub_image ALL DEPENDS ${STUB_PLAIN_IMAGE})
