# Installation layout and the Debian package (`cpack -G DEB` in the build folder).
#
# Included before GNUInstallDirs and before any install rule: the library
# folder must be chosen before GNUInstallDirs fixes it, and every install
# rule after this file lands in the component the package is made of.

set(KB_PACKAGE_NAME "kbackend-s3")

# Debian multiarch: the library goes to lib/<triplet> under any prefix, so
# that the package made from a build for /usr/local has it in /usr/lib/<triplet>.
# GNUInstallDirs' plain "lib" (its choice for /usr/local, kept in the cache of
# older build trees) is replaced too; any other folder given is kept.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING
   AND EXISTS "/etc/debian_version"
   AND (NOT DEFINED CMAKE_INSTALL_LIBDIR OR CMAKE_INSTALL_LIBDIR STREQUAL "lib"))
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (lib/${CMAKE_LIBRARY_ARCHITECTURE})" FORCE)
endif()
include(GNUInstallDirs)
# Debian keeps a package's documents under the package's name.
set(KB_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${KB_PACKAGE_NAME}")

# The installed tool finds the library installed with it under any prefix,
# including the package's.
file(RELATIVE_PATH KB_PLUGIN_DIR_FROM_BIN "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
set_property(SOURCE "${CMAKE_SOURCE_DIR}/host/cli/plugin_path.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "KB_PLUGIN_DIR_FROM_BIN=\"${KB_PLUGIN_DIR_FROM_BIN}\"")

# Install rules without a component make up the package; the public headers
# are a Development component that `cmake --install` installs and the package
# leaves out.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME Runtime)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION "${KB_DOC_DIR}")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/examples/" DESTINATION "${KB_DOC_DIR}/examples"
  FILES_MATCHING PATTERN "*.json5")

# The package's version is the project's; a pre-release tag ("rc") becomes
# "~rc" so that it sorts before the release.
set(KB_PACKAGE_VERSION "${PROJECT_VERSION}")
if(KB_VERSION_TAG)
  string(APPEND KB_PACKAGE_VERSION "~${KB_VERSION_TAG}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${KB_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${KB_PACKAGE_VERSION}")
set(CPACK_PACKAGE_VENDOR "kbackend_s3")
set(CPACK_PACKAGE_CONTACT "kbackend_s3 maintainers <maintainers@kbackend-s3.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "S3 object-store storage plug-in for a publish/subscribe/query router")
# Lines of a Debian description stay under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "libkbackend_s3.so is a storage plug-in that keeps the key/value samples a"
  "router publishes as objects in a bucket of an S3-compatible object store,"
  "and answers queries, wildcard ones included, from those objects."
  "kbackend-host loads the plug-in as the router's storage manager would, to"
  "try a configuration against an object store from the command line.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

# One package, made of the Runtime component only.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Runtime)

set(CPACK_DEBIAN_PACKAGE_NAME "${KB_PACKAGE_NAME}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${KB_PACKAGE_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
