# Man pages of the installed tools, made by help2man from each tool's --help
# and --version as a user sees them: the tool is run under its installed
# name (tarvel-pack, ...), which its usage lines show, from a small wrapper
# that help2man calls.
find_program(HELP2MAN help2man REQUIRED)
set(MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(RELEASE_TOOL_SUMMARIES
  "pack=write an installer image that carries a product's payload"
  "cab=write a cabinet of one folder, compressed with LZX or MSZIP"
  "sign=sign an installer image with Authenticode"
  "inspect=check an installer's payload, image properties and signature")
file(GLOB_RECURSE release_modules CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tarvel_release/*.py)
list(APPEND release_modules ${CMAKE_CURRENT_LIST_DIR}/launcher.py)

set(RELEASE_MAN_PAGES)
file(MAKE_DIRECTORY ${MAN_DIR}/called)
foreach(entry ${RELEASE_TOOL_SUMMARIES})
  string(REGEX MATCH "^([a-z]+)=(.*)$" matched "${entry}")
  set(tool ${CMAKE_MATCH_1})
  set(summary ${CMAKE_MATCH_2})
  set(name tarvel-${tool})
  # Python's sys.argv[0] is the script's path as given: run from its
  # folder, the tool is called by its bare name.
  file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR}/${tool} ${MAN_DIR}/called/${name} SYMBOLIC)
  file(WRITE ${MAN_DIR}/wrappers/${name}
       "#!/bin/sh\ncd '${MAN_DIR}/called' && TARVEL_CAB='${TARVEL_CAB}' exec '${Python3_EXECUTABLE}' ${name} \"$@\"\n")
  file(CHMOD ${MAN_DIR}/wrappers/${name} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(page ${MAN_DIR}/${name}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary} --output=${page}
            ${MAN_DIR}/wrappers/${name}
    COMMAND gzip -9nf ${page}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${tool} ${release_modules} ${PROJECT_SOURCE_DIR}/res/version.h
            host_tools
    COMMENT "Writing the man page of ${name}"
    VERBATIM)
  list(APPEND RELEASE_MAN_PAGES ${page}.gz)
endforeach()
add_custom_target(release_man_pages ALL DEPENDS ${RELEASE_MAN_PAGES})
install(FILES ${RELEASE_MAN_PAGES} DESTINATION share/man/man1)
