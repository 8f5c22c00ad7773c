# Run at every build of the package (the target package_version): the package's version and its
# changelog, rewritten only when the version changed, so that a new commit makes a new package.
#
# The version is the program's version text (BASE, made a Debian version) followed by what orders
# builds as their sources: +<number of commits>.g<commit>. A later commit of the same history
# sorts above an earlier one, whatever its hash. A tree that is no git clone (a copy of the
# sources) has neither: its version is BASE+0.nogit, below every build of a clone.
#   cmake -DSOURCE_DIR= -DBASE= -DMAINTAINER= -DVERSION_FILE= -DCHANGELOG= -P version.cmake
foreach(input SOURCE_DIR BASE MAINTAINER VERSION_FILE CHANGELOG)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "version.cmake needs -D${input}=")
  endif()
endforeach()

set(version "${BASE}+0.nogit")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(built_from "a copy of the sources that is no git clone")
find_program(GIT git)
if(GIT)
  # Only the clone of these sources: a copy placed inside another repository names none of its
  # commits.
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-list --count HEAD
      OUTPUT_VARIABLE count RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%h%n%cD
      OUTPUT_VARIABLE commit RESULT_VARIABLE failed_too OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND NOT failed_too AND count MATCHES "^[0-9]+$")
      string(REPLACE "\n" ";" commit "${commit}")
      list(GET commit 0 hash)
      list(GET commit 1 date)
      set(version "${BASE}+${count}.g${hash}")
      set(built_from "commit ${hash}")
    endif()
  endif()
endif()

if(EXISTS "${VERSION_FILE}" AND EXISTS "${CHANGELOG}")
  file(READ "${VERSION_FILE}" before)
  if(before STREQUAL version)
    return()
  endif()
endif()
# A native package's changelog, one entry: the build's own version.
set(text "orlune-hid (${version}) unstable; urgency=medium\n\n  * Built from ${built_from}.\n\n -- ${MAINTAINER}  ${date}\n")
get_filename_component(folder "${CHANGELOG}" DIRECTORY)
file(WRITE "${folder}/changelog" "${text}")
execute_process(COMMAND gzip -9n -c "${folder}/changelog" OUTPUT_FILE "${CHANGELOG}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip could not compress ${folder}/changelog")
endif()
file(WRITE "${VERSION_FILE}" "${version}")
message(STATUS "The package's version: ${version}")
