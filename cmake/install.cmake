# Installation, as the Debian package lays it out (debian/rules): the
# programs quorvel.cgi and quorvel2.cgi, the logo and the entry page
# index.html in QUORVEL_CGI_DIR, the sample cfg_file.cfg in
# QUORVEL_SAMPLE_DIR. The package sets the programs' owner, group and
# set-user-ID bit itself, and its maintainer scripts put the sample in
# place when the program directory has no cfg_file.cfg. The programs read
# cfg_file.cfg and write quorvel.log in their own directory.
set(QUORVEL_CGI_DIR "lib/quorvel" CACHE PATH
    "Directory of quorvel.cgi and quorvel2.cgi (relative paths lie below the install prefix)")
set(QUORVEL_SAMPLE_DIR "share/quorvel" CACHE PATH
    "Directory of the sample cfg_file.cfg")

install(PROGRAMS $<TARGET_FILE:quorvel> DESTINATION ${QUORVEL_CGI_DIR} RENAME quorvel.cgi
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(PROGRAMS $<TARGET_FILE:quorvel2> DESTINATION ${QUORVEL_CGI_DIR} RENAME quorvel2.cgi
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

# The entry page's source is UTF-8; it is served as EUC-JP.
find_program(QUORVEL_ICONV iconv REQUIRED)
set(quorvel_index ${CMAKE_CURRENT_BINARY_DIR}/www/index.html)
add_custom_command(OUTPUT ${quorvel_index}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/www
  COMMAND ${QUORVEL_ICONV} -f UTF-8 -t EUC-JP -o ${quorvel_index}
          ${CMAKE_CURRENT_SOURCE_DIR}/www/index.html
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/www/index.html)
add_custom_target(quorvel_index_page ALL DEPENDS ${quorvel_index})

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/www/logo.gif ${quorvel_index} DESTINATION ${QUORVEL_CGI_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/www/cfg_file.cfg DESTINATION ${QUORVEL_SAMPLE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
