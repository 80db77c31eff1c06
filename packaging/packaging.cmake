# packaging/: what `cmake --install` puts where, and the Debian package `cpack -G DEB` makes
# of it. Included from the top CMakeLists.txt (not added as a subdirectory) because CPack and
# the install-all switch below are read from the top-level scope.
#
#   bin/orvane-bridge                                    the program
#   share/applications/orvane-bridge.desktop             menu entry "Orvane Bridge"
#   share/icons/hicolor/{scalable,48x48}/apps/orvane-bridge.{svg,png}
#   share/doc/orvane-bridge/                             user guide, example return,
#                                                        Orvane_Install.ini.example
#
# The offline HMRC sandbox, the tests and the benchmarks are never installed.
include(GNUInstallDirs)

# Installing (and so packaging) needs only the program built, not every test and benchmark:
# build the target orvane-bridge first, then run `cmake --install` or `cpack`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(ORVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ORVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/orvane-bridge)

install(FILES ${ORVANE_PACKAGING_DIR}/orvane-bridge.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ORVANE_PACKAGING_DIR}/orvane-bridge.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${ORVANE_PACKAGING_DIR}/orvane-bridge-48.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
        RENAME orvane-bridge.png)
install(FILES ${CMAKE_SOURCE_DIR}/docs/user-guide.md ${CMAKE_SOURCE_DIR}/docs/example-return.txt
              ${ORVANE_PACKAGING_DIR}/Orvane_Install.ini.example
        DESTINATION ${ORVANE_DOC_DIR})

# ---- Debian package -------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-bridge)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvane Bridge maintainers <support@orvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "File UK VAT returns through HMRC's Making Tax Digital VAT API")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvane Bridge is a desktop program with which a small UK business files its VAT returns\n\
through HMRC's Making Tax Digital VAT API. It authorises with HMRC in the browser, downloads\n\
obligations, liabilities, payments and penalties, imports the figures of a return from a\n\
CSV or tab-delimited spreadsheet export or from the command line, and submits the return\n\
after the legal declaration, sending HMRC's fraud-prevention headers with every call.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME orvane-bridge)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beside the libraries shlibdeps finds: the trusted roots against which HMRC's certificate is
# verified (libcurl only recommends them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# The browser that receives HMRC's sign-in page is opened through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
# The stack traces of a crash report name functions and lines from the program's own debug
# information, so the program is shipped unstripped.
set(CPACK_STRIP_FILES OFF)
include(CPack)
