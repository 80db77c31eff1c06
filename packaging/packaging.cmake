# packaging/: what `cmake --install` puts where, and the Debian package `cpack -G DEB` makes
# of it. Included from the top CMakeLists.txt (not added as a subdirectory) because CPack and
# the install-all switch below are read from the top-level scope.
#
#   bin/orvane-bridge                                    the program
#   share/applications/orvane-bridge.desktop             menu entry "Orvane Bridge"
#   share/icons/hicolor/{scalable,48x48,64x64,128x128,256x256}/apps/orvane-bridge.{svg,png}
#   share/metainfo/example.orvane.bridge.metainfo.xml    the entry for software centres
#   share/man/man1/orvane-bridge.1.gz                    the manual page (docs/*.scd, scdoc)
#   share/doc/orvane-bridge/                             copyright, changelog.gz (CHANGELOG.md),
#                                                        changelog.Debian.gz, user guide,
#                                                        example return, Orvane_Install.ini.example
#   share/lintian/overrides/orvane-bridge                the explained lintian overrides
#
# The generated files (manual page, compressed changelogs, copyright) are made when CMake
# configures, and again whenever a source of theirs changes.
# The offline HMRC sandbox, the tests and the benchmarks are never installed.
include(GNUInstallDirs)

# Installing (and so packaging) needs only the program built, not every test and benchmark:
# build the target orvane-bridge first, then run `cmake --install` or `cpack`.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(ORVANE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ORVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/orvane-bridge)

set(ORVANE_GENERATED_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${ORVANE_GENERATED_DIR})

# The package's maintainer, named once: the Maintainer field, the Debian changelog's
# trailer and the copyright file's contact all come from here.
set(ORVANE_MAINTAINER "Orvane Bridge maintainers <support@orvane.example>"
    CACHE STRING "The Debian package's maintainer, as Name <address>")
# Debian revision of the package: 0.1.0-1 is the first package of upstream version 0.1.0.
set(ORVANE_DEBIAN_REVISION 1)

# gzip -9n: the best compression and no name or time stamp, as Debian asks of documents.
function(orvane_gzip source target)
    execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "gzip could not compress ${source}")
    endif()
endfunction()

configure_file(${ORVANE_PACKAGING_DIR}/copyright.in ${ORVANE_GENERATED_DIR}/copyright @ONLY)
configure_file(${ORVANE_PACKAGING_DIR}/changelog.Debian.in ${ORVANE_GENERATED_DIR}/changelog.Debian
               @ONLY)
orvane_gzip(${ORVANE_GENERATED_DIR}/changelog.Debian ${ORVANE_GENERATED_DIR}/changelog.Debian.gz)
orvane_gzip(${CMAKE_SOURCE_DIR}/CHANGELOG.md ${ORVANE_GENERATED_DIR}/changelog.gz)

# The manual page: scdoc turns the readable source into roff. Its date is the release date of
# the top entry of CHANGELOG.md, so the same sources always give the same page.
set(ORVANE_MAN_SOURCE ${CMAKE_SOURCE_DIR}/docs/orvane-bridge.1.scd)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${ORVANE_MAN_SOURCE} ${CMAKE_SOURCE_DIR}/CHANGELOG.md
             ${ORVANE_PACKAGING_DIR}/copyright.in ${ORVANE_PACKAGING_DIR}/changelog.Debian.in)
find_program(ORVANE_SCDOC scdoc)
if(ORVANE_SCDOC)
    file(STRINGS ${CMAKE_SOURCE_DIR}/CHANGELOG.md release REGEX "^## [0-9]" LIMIT_COUNT 1)
    string(REGEX MATCH "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]" release_day "${release}")
    set(date_env)
    if(release_day)
        execute_process(COMMAND date -u -d ${release_day} +%s OUTPUT_VARIABLE epoch
                        OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(date_env SOURCE_DATE_EPOCH=${epoch})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${date_env} ${ORVANE_SCDOC}
                    INPUT_FILE ${ORVANE_MAN_SOURCE}
                    OUTPUT_FILE ${ORVANE_GENERATED_DIR}/orvane-bridge.1
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "scdoc could not read ${ORVANE_MAN_SOURCE}")
    endif()
    orvane_gzip(${ORVANE_GENERATED_DIR}/orvane-bridge.1 ${ORVANE_GENERATED_DIR}/orvane-bridge.1.gz)
    install(FILES ${ORVANE_GENERATED_DIR}/orvane-bridge.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(WARNING "scdoc is missing (scripts/install-deps installs it): no manual page")
endif()

install(FILES ${ORVANE_PACKAGING_DIR}/orvane-bridge.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/docs/example.orvane.bridge.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${ORVANE_PACKAGING_DIR}/orvane-bridge.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The PNG sizes are rendered from the SVG once and kept in the repository:
#   rsvg-convert -w N -h N packaging/orvane-bridge.svg -o packaging/icons/orvane-bridge-N.png
foreach(size 48 64 128 256)
    install(FILES ${ORVANE_PACKAGING_DIR}/icons/orvane-bridge-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME orvane-bridge.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/docs/user-guide.md ${CMAKE_SOURCE_DIR}/docs/example-return.txt
              ${CMAKE_SOURCE_DIR}/docs/example-return.xlsx ${CMAKE_SOURCE_DIR}/docs/example-return.ods
              ${ORVANE_PACKAGING_DIR}/Orvane_Install.ini.example
              ${ORVANE_GENERATED_DIR}/copyright ${ORVANE_GENERATED_DIR}/changelog.gz
              ${ORVANE_GENERATED_DIR}/changelog.Debian.gz
        DESTINATION ${ORVANE_DOC_DIR})
install(FILES ${ORVANE_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME orvane-bridge)

# ---- Debian package -------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane-bridge)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "File UK VAT returns through HMRC's Making Tax Digital VAT API")
# Lines of at most 80 characters, as Debian's tools show them on a terminal.
set(CPACK_PACKAGE_DESCRIPTION
    "Orvane Bridge is a desktop program with which a small UK business files its\n\
VAT returns through HMRC's Making Tax Digital VAT API. It authorises with HMRC\n\
in the browser, downloads obligations, liabilities, payments and penalties,\n\
imports the figures of a return from a CSV or tab-delimited spreadsheet export\n\
or from the command line, and submits the return after the legal declaration,\n\
sending HMRC's fraud-prevention headers with every call.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_NAME orvane-bridge)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORVANE_DEBIAN_REVISION})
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
