# Installs the build into a fresh prefix and checks that a Linux desktop finds the program, its menu
# entry and its icon, that the program's folder holds the files start-up looks for beside it, that
# the install's manifest lists every path it put there (so that an uninstall from it leaves
# nothing), and that an install of the development TLS files says so.
#
# The check keeps its manifest in its own folder: the build folder's install_manifest.txt records
# the user's own install, which an uninstall reads.
# Run with -DBUILD_DIR=... -DCHECK_DIR=... -DDEVELOPMENT_SET=ON|OFF
cmake_policy(VERSION 3.20)
set(PREFIX ${CHECK_DIR}/prefix)
file(REMOVE_RECURSE ${CHECK_DIR})
file(MAKE_DIRECTORY ${CHECK_DIR})

set(build_manifest ${BUILD_DIR}/install_manifest.txt)
set(build_manifest_before "")
if(EXISTS ${build_manifest})
  file(READ ${build_manifest} build_manifest_before)
endif()

# The build's install script, with its manifest written into the check's folder.
file(READ ${BUILD_DIR}/cmake_install.cmake script)
set(manifest_line "\"${BUILD_DIR}/\${CMAKE_INSTALL_MANIFEST}\"")
string(FIND "${script}" "${manifest_line}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "cannot find where ${BUILD_DIR}/cmake_install.cmake writes its manifest")
endif()
string(REPLACE "${manifest_line}" "\"${CHECK_DIR}/\${CMAKE_INSTALL_MANIFEST}\"" script "${script}")
file(WRITE ${CHECK_DIR}/cmake_install.cmake "${script}")

execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=${PREFIX} -P ${CHECK_DIR}/cmake_install.cmake
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}\n${out}\n${err}")
endif()

set(build_manifest_after "")
if(EXISTS ${build_manifest})
  file(READ ${build_manifest} build_manifest_after)
endif()
if(NOT build_manifest_after STREQUAL build_manifest_before)
  message(FATAL_ERROR "the check's install changed ${build_manifest}")
endif()

foreach(path lib/quillosync/quillo-sync lib/quillosync/sync.png lib/quillosync/clientcert.pem
        lib/quillosync/clientca.pem share/applications/quillosync.desktop
        share/icons/hicolor/64x64/apps/quillosync.png)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "missing ${path}")
  endif()
endforeach()
if(NOT IS_SYMLINK ${PREFIX}/bin/quillo-sync)
  message(FATAL_ERROR "bin/quillo-sync is not a link to the program")
endif()
get_filename_component(target ${PREFIX}/bin/quillo-sync REALPATH)
get_filename_component(expected ${PREFIX}/lib/quillosync/quillo-sync REALPATH)
if(NOT target STREQUAL expected)
  message(FATAL_ERROR "bin/quillo-sync leads to ${target}")
endif()
file(STRINGS ${PREFIX}/share/applications/quillosync.desktop entry)
foreach(line "[Desktop Entry]" "Type=Application" "Exec=quillo-sync" "Icon=quillosync")
  list(FIND entry "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the menu entry lacks ${line}")
  endif()
endforeach()

# Every file and link under the prefix is in the manifest, and the manifest names nothing else.
if(NOT EXISTS ${CHECK_DIR}/install_manifest.txt)
  message(FATAL_ERROR "the install wrote no manifest into ${CHECK_DIR}")
endif()
file(STRINGS ${CHECK_DIR}/install_manifest.txt listed)
list(SORT listed)
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${PREFIX}/*)
list(SORT installed)
foreach(path ${installed})
  if(NOT path IN_LIST listed)
    message(FATAL_ERROR "install_manifest.txt lacks ${path}")
  endif()
endforeach()
foreach(path ${listed})
  if(NOT path IN_LIST installed)
    message(FATAL_ERROR "install_manifest.txt names ${path}, which was not installed")
  endif()
endforeach()

# The development CA in an installation is worth a warning; the maker's files are not.
string(REGEX REPLACE "[ \t\n]+" " " said "${err}")
string(FIND "${said}" "development TLS files" warned)
if(DEVELOPMENT_SET AND warned EQUAL -1)
  message(FATAL_ERROR "the install of the development TLS files gave no warning:\n${err}")
elseif(NOT DEVELOPMENT_SET AND NOT warned EQUAL -1)
  message(FATAL_ERROR "the install of the maker's TLS files warned of development files:\n${err}")
endif()
