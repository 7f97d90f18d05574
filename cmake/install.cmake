# Installation: quorvel.cgi and quorvel2.cgi, root-owned and set-user-ID,
# runnable only by the web server's group, into one CGI directory, with
# the logo and, when the directory has none yet, the sample cfg_file.cfg.
# The programs read cfg_file.cfg and write quorvel.log in that directory.
set(QUORVEL_CGI_DIR "lib/cgi-bin/quorvel" CACHE PATH
    "Directory of quorvel.cgi and quorvel2.cgi (relative paths lie below the install prefix)")
set(QUORVEL_CGI_GROUP "www-data" CACHE STRING
    "Group of the web server: the only group that may run the programs")

install(PROGRAMS $<TARGET_FILE:quorvel> DESTINATION ${QUORVEL_CGI_DIR} RENAME quorvel.cgi
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(PROGRAMS $<TARGET_FILE:quorvel2> DESTINATION ${QUORVEL_CGI_DIR} RENAME quorvel2.cgi
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/www/logo.gif DESTINATION ${QUORVEL_CGI_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(CODE "set(quorvel_cgi_dir \"${QUORVEL_CGI_DIR}\")
set(quorvel_cgi_group \"${QUORVEL_CGI_GROUP}\")
set(quorvel_sample_config \"${CMAKE_CURRENT_SOURCE_DIR}/www/cfg_file.cfg\")")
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

# chown clears the set-user-ID bit, so the mode comes after it.
foreach(program quorvel.cgi quorvel2.cgi)
  quorvel_run(chown "root:${quorvel_cgi_group}" "${quorvel_cgi_dir}/${program}")
  quorvel_run(chmod 4750 "${quorvel_cgi_dir}/${program}")
endforeach()
quorvel_run(chown root:root "${quorvel_cgi_dir}/logo.gif")

# An existing cfg_file.cfg holds the site's settings and is kept.
if(EXISTS "${quorvel_cgi_dir}/cfg_file.cfg")
  message(STATUS "Keeping: ${quorvel_cgi_dir}/cfg_file.cfg")
else()
  message(STATUS "Installing: ${quorvel_cgi_dir}/cfg_file.cfg")
  file(COPY "${quorvel_sample_config}" DESTINATION "${quorvel_cgi_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  quorvel_run(chown root:root "${quorvel_cgi_dir}/cfg_file.cfg")
endif()
]])
