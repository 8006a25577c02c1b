# cmake --install BUILD --prefix PREFIX: the release tools and the stub kit
# they pack from, under PREFIX/lib/tarvel-release (tools/ and kit/, laid out
# as in a checkout), with PREFIX/bin/tarvel-<tool> as symbolic links to them.
# Each tool finds the kit from its own real path, so the prefix can be moved.
# Their man pages go to PREFIX/share/man/man1, and the outside programs they
# run that this machine lacks are named, one line each.
set(RELEASE_INSTALL_DIR lib/tarvel-release)
set(RELEASE_TOOLS pack cab sign inspect)

# The kit, staged with paths relative to itself.
set(RELEASE_KIT_DIR ${CMAKE_BINARY_DIR}/release-kit)
add_custom_command(
  OUTPUT ${RELEASE_KIT_DIR}/kit.json
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/stage_kit.py ${STUB_KIT_DIR}/kit.json
          ${RELEASE_KIT_DIR}
  DEPENDS stub_kit ${STUB_KIT_DIR}/kit.json ${STUB_KIT_DIR}/stub_linked.exe
          ${CMAKE_CURRENT_LIST_DIR}/stage_kit.py
  COMMENT "Staging the stub kit for installation")
add_custom_target(release_kit ALL DEPENDS ${RELEASE_KIT_DIR}/kit.json)

list(TRANSFORM RELEASE_TOOLS PREPEND ${CMAKE_CURRENT_LIST_DIR}/ OUTPUT_VARIABLE tool_paths)
install(PROGRAMS ${tool_paths} DESTINATION ${RELEASE_INSTALL_DIR}/tools)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/launcher.py DESTINATION ${RELEASE_INSTALL_DIR}/tools)
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/tarvel_release
        DESTINATION ${RELEASE_INSTALL_DIR}/tools
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(DIRECTORY ${RELEASE_KIT_DIR}/ DESTINATION ${RELEASE_INSTALL_DIR}/kit)
# The project's version, which --version reads: the header that gives the
# stub's version block, at the place relative to tools/ it has in a checkout.
install(FILES ${PROJECT_SOURCE_DIR}/res/version.h DESTINATION ${RELEASE_INSTALL_DIR}/res)
# The host-built cabinet writer that tools/cab and pack --setup run.
install(PROGRAMS ${TARVEL_CAB} DESTINATION ${RELEASE_INSTALL_DIR}/host/bin)
foreach(tool ${RELEASE_TOOLS})
  install(CODE "
    set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(MAKE_DIRECTORY \"\${bin}\")
    file(CREATE_LINK ../${RELEASE_INSTALL_DIR}/tools/${tool} \"\${bin}/tarvel-${tool}\" SYMBOLIC)
    message(STATUS \"Installing: \${bin}/tarvel-${tool}\")")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/man_pages.cmake)

# program (its names, by spaces)|its Debian package|what needs it
set(RELEASE_OUTSIDE_PROGRAMS
  "python3|python3|every tool"
  "osslsigncode|osslsigncode|tarvel-sign and tarvel-pack's signing"
  "cabextract|cabextract|the setup cabinet's check in tarvel-pack and tarvel-inspect"
  "7z 7zz|7zip or p7zip-full|tarvel-pack --archive-from")
foreach(entry ${RELEASE_OUTSIDE_PROGRAMS})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 names)
  list(GET fields 1 package)
  list(GET fields 2 users)
  string(REPLACE " " ";" names "${names}")
  list(GET names 0 program)
  string(REPLACE ";" " or " spelled "${names}")
  install(CODE "
    find_program(tarvel_found_${program} NAMES ${names} NO_CACHE)
    if(NOT tarvel_found_${program})
      message(STATUS \"Missing: ${spelled} (Debian package ${package}), needed by ${users}\")
    endif()")
endforeach()

# Python module|its Debian package|what needs it; asked of /usr/bin/python3,
# which the tools start with.
set(RELEASE_PYTHON_MODULES
  "asn1crypto|python3-asn1crypto|the signature check and signing of tarvel-pack, tarvel-sign and tarvel-inspect"
  "cryptography|python3-cryptography|the signature check and signing of tarvel-pack, tarvel-sign and tarvel-inspect")
foreach(entry ${RELEASE_PYTHON_MODULES})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 module)
  list(GET fields 1 package)
  list(GET fields 2 users)
  install(CODE "
    execute_process(COMMAND /usr/bin/python3 -c \"import ${module}\"
                    RESULT_VARIABLE tarvel_missing_${module} OUTPUT_QUIET ERROR_QUIET)
    if(NOT tarvel_missing_${module} EQUAL 0)
      message(STATUS \"Missing: Python's ${module} (Debian package ${package}), needed by ${users}\")
    endif()")
endforeach()
