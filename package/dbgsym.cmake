# Run after CPack (the target deb): the debug symbols' package as Debian's own -dbgsym packages
# are. CPack lists its files in md5sums by the staging folder's absolute paths, which name no
# installed file (dpkg --verify and lintian find none of them), and leaves them executable; and,
# as dh_installdocs does for them, its documentation folder is a link to the package's own, whose
# copyright and changelog it shares.
#   cmake -DDDEB= -DWORK= -DPACKAGE_NAME= -P dbgsym.cmake
foreach(input DDEB WORK PACKAGE_NAME)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "dbgsym.cmake needs -D${input}=")
  endif()
endforeach()

set(root "${WORK}/root")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND dpkg-deb -R "${DDEB}" "${root}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dpkg-deb could not unpack ${DDEB}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*")
list(SORT files)
set(sums "")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${root}/${file}")
    continue()
  endif()
  # Data for a debugger, as dh_strip leaves them: nothing to run.
  file(CHMOD "${root}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(MD5 "${root}/${file}" sum)
  string(APPEND sums "${sum}  ${file}\n")
endforeach()
file(WRITE "${root}/DEBIAN/md5sums" "${sums}")

# Folders made here take the packer's umask; the package's are 0755.
foreach(folder usr/share usr/share/doc)
  file(MAKE_DIRECTORY "${root}/${folder}")
  file(CHMOD "${root}/${folder}" DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(REMOVE "${root}/usr/share/doc/${PACKAGE_NAME}-dbgsym")
file(CREATE_LINK "${PACKAGE_NAME}" "${root}/usr/share/doc/${PACKAGE_NAME}-dbgsym" SYMBOLIC)
file(CHMOD "${root}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

execute_process(COMMAND dpkg-deb --root-owner-group -b "${root}" "${WORK}/repacked.ddeb"
  OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "dpkg-deb could not pack ${root}")
endif()
file(RENAME "${WORK}/repacked.ddeb" "${DDEB}")
file(REMOVE_RECURSE "${WORK}")
