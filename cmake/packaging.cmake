# What `cmake --install` puts where, and the Debian package CPack makes of it
# (`make deb`): the service as /usr/sbin/contactd, its unit, user and picture
# directory, the configuration as a conffile, and the files a site builder
# starts from under /usr/share/doc/contactd and /usr/share/contactd.
set(CONTACTD_VERSION ${PROJECT_VERSION})
set(debian ${PROJECT_SOURCE_DIR}/deploy/debian)

install(PROGRAMS $<TARGET_FILE:server> DESTINATION sbin RENAME contactd)
# Stripped as Debian's own tools strip (CPack strips only targets installed
# under their own name).
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND strip --strip-unneeded --remove-section=.comment
                            --remove-section=.note "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/sbin/contactd"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
]])
install(FILES deploy/contactd.service DESTINATION /lib/systemd/system)
install(FILES deploy/contactd.sysusers DESTINATION lib/sysusers.d RENAME contactd.conf)
install(FILES deploy/contactd.tmpfiles DESTINATION lib/tmpfiles.d RENAME contactd.conf)
# Readable by root alone until the package's postinst hands it to the
# service's group, which does not exist when the file is unpacked.
install(FILES deploy/server.conf.example DESTINATION /etc/contactd RENAME server.conf
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES deploy/nginx-site.conf deploy/server.conf.example README.md
              ${debian}/copyright
        DESTINATION share/doc/contactd)
# The guides and the reference beside the README, where its links find
# them; the contributor's guide stays with the source.
install(FILES docs/operator.md docs/site-builder.md docs/reference.md
        DESTINATION share/doc/contactd/docs)
install(FILES ${debian}/lintian-overrides DESTINATION share/lintian/overrides RENAME contactd)
install(DIRECTORY demo/page/ DESTINATION share/contactd/page)

# Debian wants the changelog and the manual page compressed, without a time
# stamp.
set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
execute_process(COMMAND gzip -9nc ${debian}/changelog OUTPUT_FILE ${changelog}
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${changelog} DESTINATION share/doc/contactd)
set(manpage ${CMAKE_BINARY_DIR}/contactd.8.gz)
execute_process(COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/deploy/contactd.8 OUTPUT_FILE ${manpage}
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${manpage} DESTINATION share/man/man8)
# contactd.conf(5) is made from the documentation's key table, again when
# the table or the script changes.
set(confpage ${CMAKE_BINARY_DIR}/contactd.conf.5)
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/conf-manpage ${CONTACTD_KEY_TABLE_DOC}
                        ${CONTACTD_VERSION} ${confpage}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9nc ${confpage} OUTPUT_FILE ${confpage}.gz
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CONTACTD_KEY_TABLE_DOC} ${PROJECT_SOURCE_DIR}/scripts/conf-manpage
             ${PROJECT_SOURCE_DIR}/deploy/contactd.8)
install(FILES ${confpage}.gz DESTINATION share/man/man5)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME contactd)
set(CPACK_PACKAGE_VERSION ${CONTACTD_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "contactd maintainers <maintainers@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "contact page back end: image CAPTCHA and contact mail")
set(CPACK_PACKAGE_DESCRIPTION
    "contactd issues image CAPTCHA challenges, written as PNG files into a\n"
    "directory the web server publishes, and sends the contact form of a web\n"
    "site as a plain-text mail over SMTP once the challenge is answered. It\n"
    "runs as a sandboxed systemd service behind nginx.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# gpg is run by the encryption of mail_encrypt_to.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, gpg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian}/conffiles ${debian}/postinst ${debian}/prerm ${debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
