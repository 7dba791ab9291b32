# Install rules: `cmake --install build --prefix /usr` lays out what the Debian package ships
# (debian/rules runs them). The unit file, logrotate rule and configuration go to the Debian
# system paths whatever the prefix; the unit expects the programs under /usr.
include(GNUInstallDirs)

install(TARGETS vpn-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(PROGRAMS packaging/vpn-join DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS packaging/vpn-server-start DESTINATION libexec/vpn-server)
install(FILES packaging/korvel-vpn.default DESTINATION ${CMAKE_INSTALL_DATADIR}/vpn-server)
install(FILES packaging/vpn-server.8 packaging/vpn-join.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/korvel-vpn.service DESTINATION /lib/systemd/system)
install(FILES packaging/vpn-server.logrotate DESTINATION /etc/logrotate.d RENAME vpn-server)
install(FILES examples/vpn-server.yaml DESTINATION /etc/vpn-server)
