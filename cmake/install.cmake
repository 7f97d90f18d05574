# Installation: quorvel.cgi and quorvel2.cgi, root-owned and set-user-ID,
# runnable only by the web server's group, into one directory, with the
# logo and, when the directory has none yet, the sample cfg_file.cfg and
# the entry page index.html. The programs read cfg_file.cfg and write
# quorvel.log in that directory. The default lies outside every directory
# a stock web server publishes: the server's configuration aliases it.
set(QUORVEL_CGI_DIR "lib/quorvel" CACHE PATH
    "Directory of quorvel.cgi and quorvel2.cgi (relative paths lie below the install prefix)")
set(QUORVEL_CGI_GROUP "www-data" CACHE STRING
    "Group of the web server: the only group that may run the programs")

install(PROGRAMS $<TARGET_FILE:quorvel> DESTINATION ${QUORVEL_CGI_DIR} RENAME quorvel.cgi
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(PROGRAMS $<TARGET_FILE:quorvel2> DESTINATION ${QUORVEL_CGI_DIR} RENAME quorvel2.cgi
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/www/logo.gif DESTINATION ${QUORVEL_CGI_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The entry page's source is UTF-8; it is served as EUC-JP.
find_program(QUORVEL_ICONV iconv REQUIRED)
set(quorvel_index ${CMAKE_CURRENT_BINARY_DIR}/www/index.html)
add_custom_command(OUTPUT ${quorvel_index}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/www
  COMMAND ${QUORVEL_ICONV} -f UTF-8 -t EUC-JP -o ${quorvel_index}
          ${CMAKE_CURRENT_SOURCE_DIR}/www/index.html
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/www/index.html)
add_custom_target(quorvel_index_page ALL DEPENDS ${quorvel_index})

install(CODE "set(quorvel_cgi_dir \"${QUORVEL_CGI_DIR}\")
set(quorvel_strip \"${CMAKE_STRIP}\")
set(quorvel_cgi_group \"${QUORVEL_CGI_GROUP}\")
set(quorvel_sample_config \"${CMAKE_CURRENT_SOURCE_DIR}/www/cfg_file.cfg\")
set(quorvel_index_page \"${quorvel_index}\")")
install(CODE [[
if(NOT IS_ABSOLUTE "${quorvel_cgi_dir}")
  set(quorvel_cgi_dir "${CMAKE_INSTALL_PREFIX}/${quorvel_cgi_dir}")
endif()
set(quorvel_cgi_dir "$ENV{DESTDIR}${quorvel_cgi_dir}")

function(quorvel_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "'${ARGN}' failed: the install must run as root")
  endif()
endfunction()

# The programs refuse a directory that anyone but root may change.
quorvel_run(chown root:root "${quorvel_cgi_dir}")
quorvel_run(chmod 0755 "${quorvel_cgi_dir}")

# chown clears the set-user-ID bit, so the mode comes after it; strip
# (--strip) writes a new file, so it comes first.
foreach(program quorvel.cgi quorvel2.cgi)
  if(CMAKE_INSTALL_DO_STRIP)
    quorvel_run("${quorvel_strip}" "${quorvel_cgi_dir}/${program}")
  endif()
  quorvel_run(chown "root:${quorvel_cgi_group}" "${quorvel_cgi_dir}/${program}")
  quorvel_run(chmod 4750 "${quorvel_cgi_dir}/${program}")
endforeach()
quorvel_run(chown root:root "${quorvel_cgi_dir}/logo.gif")

# An existing cfg_file.cfg holds the site's settings and an existing
# index.html the site's links: both are kept.
foreach(file "${quorvel_sample_config}" "${quorvel_index_page}")
  get_filename_component(name "${file}" NAME)
  if(EXISTS "${quorvel_cgi_dir}/${name}")
    message(STATUS "Keeping: ${quorvel_cgi_dir}/${name}")
  else()
    message(STATUS "Installing: ${quorvel_cgi_dir}/${name}")
    file(COPY "${file}" DESTINATION "${quorvel_cgi_dir}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    quorvel_run(chown root:root "${quorvel_cgi_dir}/${name}")
  endif()
endforeach()
]])
