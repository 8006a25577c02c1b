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

# Reproducible bytes: no build path may reach the image, even through
# __FILE__ or debug information, so the stub's objects name files relative to
# the source and build trees; the link below writes no time stamp.
target_compile_options(stub_objects PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                                            -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)

# Size: -s and no build id leave out the symbol table, the debug sections
# that libmingwex's helpers bring and the build-id section (about 37 KiB);
# the unwind table (.pdata, 60 bytes) goes into the read-only data rather than
# a 512-byte section of its own. The file alignment stays the linker's 512
# bytes; the resource section alone is put on a page boundary by the pad
# below.
set(STUB_LINK_OPTIONS
  --target=x86_64-w64-mingw32
  -fuse-ld=lld
  -nostdlib
  -s
  -Wl,--build-id=none
  -Wl,-Xlink=/merge:.pdata=.rdata
  -Wl,--entry=EntryPoint
  -Wl,--subsystem,windows
  -Wl,--dynamicbase
  -Wl,--high-entropy-va
  -Wl,--nxcompat
  -Wl,--guard-cf
  -Wl,--no-insert-timestamp
  -Wl,-delayload=ADVAPI32.dll
  -Wl,-delayload=SHELL32.dll)

# The kit that tools/pack writes installers from: the stub image as linked
# here, with the stub's own resources, and a kit.json that names it
# (relative to the kit) and, for the record, what it was linked from. Pack
# copies the image's sections and rewrites its resource section with the
# payload added, so the linker is not run at pack time.
set(STUB_KIT_FILE ${STUB_KIT_DIR}/kit.json)
set(STUB_LINKED_IMAGE ${STUB_KIT_DIR}/stub_linked.exe)
set(STUB_PROBE_IMAGE ${STUB_KIT_DIR}/probe/probe.exe)
set(STUB_RESOURCE_PAD ${STUB_KIT_DIR}/resource_pad.obj)
set(STUB_LINK_LIBRARIES -lkernel32 -lmingwex)
set(sep "\", \"")
file(GENERATE OUTPUT ${STUB_KIT_FILE} CONTENT
"{
  \"image\": \"stub_linked.exe\",
  \"linked_from\": [\"$<JOIN:$<TARGET_OBJECTS:stub_objects>,${sep}>\", \"${STUB_RESOURCE_PAD}\",
                  \"$<JOIN:${STUB_DELAY_LIBS},${sep}>\", \"${STUB_RES_FILE}\"]
}
")

# Wine maps a section straight from the image file only when its data starts
# at a page-aligned file offset; any other section is copied into private
# memory at load. With 512-byte alignment that copy takes in the payload
# (+45 ms and +64 MiB of private memory for a 64 MiB archive); 4096-byte
# alignment maps everything but pads every section, about 20 KiB more image.
# So the stub keeps 512 bytes and pads its read-only data just enough for the
# resource section to start on a page: the sections before it do not depend
# on the payload, so one probe link of the same objects sizes the pad.
add_custom_command(
  OUTPUT ${STUB_RESOURCE_PAD}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STUB_KIT_DIR}/probe
  COMMAND ${CMAKE_CXX_COMPILER} ${STUB_LINK_OPTIONS} $<TARGET_OBJECTS:stub_objects>
          ${STUB_DELAY_LIBS} ${STUB_RES_FILE} ${STUB_LINK_LIBRARIES} -o ${STUB_PROBE_IMAGE}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/resource_pad.py
          ${STUB_PROBE_IMAGE} ${STUB_KIT_DIR}/resource_pad.S
  COMMAND ${CMAKE_ASM_COMPILER} --target=x86_64-w64-mingw32 -c ${STUB_KIT_DIR}/resource_pad.S
          -o ${STUB_RESOURCE_PAD}
  DEPENDS stub_objects stub_resources $<TARGET_OBJECTS:stub_objects> ${STUB_DELAY_LIBS}
          ${STUB_RES_FILE} ${PROJECT_SOURCE_DIR}/tools/resource_pad.py
  COMMAND_EXPAND_LISTS
  COMMENT "Sizing the pad that page-aligns the stub's resource section")

add_custom_command(
  OUTPUT ${STUB_LINKED_IMAGE}
  COMMAND ${CMAKE_CXX_COMPILER} ${STUB_LINK_OPTIONS} $<TARGET_OBJECTS:stub_objects>
          ${STUB_RESOURCE_PAD} ${STUB_DELAY_LIBS} ${STUB_RES_FILE} ${STUB_LINK_LIBRARIES}
          -o ${STUB_LINKED_IMAGE}
  DEPENDS stub_objects stub_resources $<TARGET_OBJECTS:stub_objects> ${STUB_DELAY_LIBS}
          ${STUB_RES_FILE} ${STUB_RESOURCE_PAD}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the stub image for the kit")

add_custom_target(stub_kit ALL DEPENDS ${STUB_LINKED_IMAGE} ${STUB_KIT_FILE})

# The stub without any payload, written from the kit as pack writes an
# installer.
file(GLOB_RECURSE STUB_PACK_LIBRARY_FILES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/tools/tarvel_release/*.py)
list(APPEND STUB_PACK_LIBRARY_FILES ${PROJECT_SOURCE_DIR}/tools/launcher.py)
add_custom_command(
  OUTPUT ${STUB_PLAIN_IMAGE}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/plain_stub.py ${STUB_KIT_DIR}
          ${STUB_PLAIN_IMAGE}
  DEPENDS stub_kit ${STUB_LINKED_IMAGE} ${STUB_KIT_FILE} ${PROJECT_SOURCE_DIR}/tools/plain_stub.py
          ${STUB_PACK_LIBRARY_FILES}
  COMMENT "Writing the plain stub image")
add_custom_target(stub_image ALL DEPENDS ${STUB_PLAIN_IMAGE})
