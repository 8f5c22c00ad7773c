# CPack's project file (CPACK_PROJECT_CONFIG_FILE), read as it packs: the version that the build
# wrote last (version.cmake), not one from the configure.
file(READ "${CPACK_ORLUNE_VERSION_FILE}" CPACK_DEBIAN_PACKAGE_VERSION)
if(NOT CPACK_DEBIAN_PACKAGE_VERSION)
  message(FATAL_ERROR "No package version in ${CPACK_ORLUNE_VERSION_FILE}: build the target deb")
endif()
set(CPACK_PACKAGE_VERSION "${CPACK_DEBIAN_PACKAGE_VERSION}")
