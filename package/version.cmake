# Run at every build of the package (the target package_version): the package's version and its
# changelog, rewritten only when the version changed, so that a new commit makes a new package.
#
# The version is the program's version text (BASE, made a Debian version) followed by Debian's
# snapshot form, +git<commit date>.<commit>: the committer's date in UTC (YYYYMMDD.HHMMSS) orders
# the builds of one history, and a shallow clone knows it as well as a full one. A tree with
# uncommitted changes to tracked files adds .dirty<time of its latest change>: above its commit's
# own build and below the next commit's, and a later change above an earlier one. A tree that is
# no git clone (a copy of the sources, with no .git of its own) has none of it: its version is
# BASE+0.nogit, below every build of a clone. A clone that git cannot read stops the build.
#   cmake -DSOURCE_DIR= -DBASE= -DMAINTAINER= -DVERSION_FILE= -DCHANGELOG= -P version.cmake
foreach(input SOURCE_DIR BASE MAINTAINER VERSION_FILE CHANGELOG)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "version.cmake needs -D${input}=")
  endif()
endforeach()

set(version "${BASE}+0.nogit")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(built_from "a copy of the sources that is no git clone")
file(REAL_PATH "${SOURCE_DIR}" source)
if(EXISTS "${source}/.git")
  find_program(GIT git)
  if(NOT GIT)
    message(FATAL_ERROR "${source} is a git clone, and git, which names its commit in the package's version, is missing")
  endif()
  # Another user's clone is read too (safe.directory): its build runs its code anyway; git only reads.
  set(git ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE --unset=GIT_INDEX_FILE
      --unset=GIT_COMMON_DIR TZ=UTC GIT_OPTIONAL_LOCKS=0
      ${GIT} -c safe.directory=${source} -c core.fsmonitor=false -C ${source})
  function(git_says out)
    execute_process(COMMAND ${git} ${ARGN} OUTPUT_VARIABLE said ERROR_VARIABLE error RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed)
      string(JOIN " " command ${ARGN})
      message(FATAL_ERROR "git cannot read the clone ${source} (git ${command}): ${error}")
    endif()
    set(${out} "${said}" PARENT_SCOPE)
  endfunction()

  git_says(top rev-parse --show-toplevel)
  file(REAL_PATH "${top}" top)
  if(NOT top STREQUAL source)
    message(FATAL_ERROR "${source} holds a .git, but git reads the clone ${top}")
  endif()
  git_says(commit log -1 --format=%H%n%cd%n%cD --date=format-local:%Y%m%d.%H%M%S)
  string(REPLACE "\n" ";" commit "${commit}")
  list(GET commit 0 hash)
  list(GET commit 1 snapshot)
  list(GET commit 2 date)
  string(SUBSTRING "${hash}" 0 12 hash)
  set(version "${BASE}+git${snapshot}.${hash}")
  set(built_from "commit ${hash}")

  # Tracked files that differ from the commit, staged or not (untracked ones are no part of the
  # sources, as for git describe --dirty).
  git_says(changed -c core.quotePath=false status --porcelain=v1 --untracked-files=no)
  if(NOT changed STREQUAL "")
    string(REPLACE "\n" ";" entries "${changed}")
    set(latest "${snapshot}")
    foreach(entry IN LISTS entries)
      string(SUBSTRING "${entry}" 3 -1 path)
      string(REGEX REPLACE "^.* -> " "" path "${path}")
      if(EXISTS "${source}/${path}")
        file(TIMESTAMP "${source}/${path}" changed_at "%Y%m%d.%H%M%S" UTC)
        if(changed_at STRGREATER latest)
          set(latest "${changed_at}")
        endif()
      endif()
    endforeach()
    string(APPEND version ".dirty${latest}")
    string(APPEND built_from " with uncommitted changes")
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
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
