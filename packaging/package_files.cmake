# Files of the Debian package alone, written into CPack's staging folder (DESTDIR) before the
# install rules run: /etc/lumaquist/env, the unit's settings. It ships without a secret and
# 0644, as Debian wants; postinst makes it root's alone (0600) before a key is written to it.
file(INSTALL DESTINATION /etc/lumaquist TYPE FILE RENAME env
  FILES ${CMAKE_CURRENT_LIST_DIR}/lumaquist-mcp.env)
