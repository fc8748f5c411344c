# Installs the build into a fresh prefix and checks that a Linux desktop finds the program, its menu
# entry and its icon, and that the program's folder holds the files start-up looks for beside it.
# Run with -DBUILD_DIR=... -DPREFIX=...
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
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
