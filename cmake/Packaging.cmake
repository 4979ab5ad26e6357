# Installing the launcher, and its Debian package (cpack -G DEB in the build
# directory; scripts/package does both).
include(GNUInstallDirs)

install(TARGETS pellmora-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/native/packaging/com.pellmora.launcher.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${PELLMORA_ICONS_DIR}/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME com.pellmora.launcher.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellmora-launcher)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR pellmora)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pellmora Launcher: installs, updates and starts the Pellmora game")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps the Pellmora game up to date with its release server and starts it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER pellmora)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
