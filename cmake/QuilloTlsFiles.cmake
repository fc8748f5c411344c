# The client programs read "clientcert.pem" and "clientca.pem" beside themselves at start-up and
# do not start without them.
#
# A build makes one development set, once, into build/dev-tls with scripts/make-test-certs.sh: the
# client files, the matching server certificate (server.pem, server.key) for an HTTPS devserver,
# and the extra certificates the TLS tests need. Every program of the build (quillo-sync,
# quillo-headless) and every TLS test gets its copies from there, so all of them trust one CA.
#
# A packager names the maker's files instead with -DQUILLO_CLIENT_CERT_FILE=... and
# -DQUILLO_CLIENT_CA_FILE=...; the programs then carry those, and the TLS tests still use the
# development set.
set(QUILLO_DEV_TLS_DIR ${CMAKE_BINARY_DIR}/dev-tls)
set(QUILLO_DEV_TLS_NAMES
  clientca.pem clientcert.pem server.pem server.key otherca.pem otherserver.pem otherserver.key
  wrongname.pem wrongname.key selfsigned.pem selfsigned.key expired.pem expired.key
  notyetvalid.pem notyetvalid.key)
set(QUILLO_DEV_TLS_FILES "")
foreach(name ${QUILLO_DEV_TLS_NAMES})
  list(APPEND QUILLO_DEV_TLS_FILES ${QUILLO_DEV_TLS_DIR}/${name})
endforeach()
add_custom_command(
  OUTPUT ${QUILLO_DEV_TLS_FILES}
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/make-test-certs.sh ${QUILLO_DEV_TLS_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-test-certs.sh
  COMMENT "Making the development TLS set"
  VERBATIM)
add_custom_target(quillo_dev_tls_files DEPENDS ${QUILLO_DEV_TLS_FILES})

set(QUILLO_CLIENT_CERT_FILE "" CACHE FILEPATH "The TLS client certificate installed as clientcert.pem")
set(QUILLO_CLIENT_CA_FILE "" CACHE FILEPATH "The CA certificate installed as clientca.pem")
if(QUILLO_CLIENT_CERT_FILE AND QUILLO_CLIENT_CA_FILE)
  set(QUILLO_TLS_DEVELOPMENT_SET OFF)
  set(QUILLO_TLS_CERT_SOURCE ${QUILLO_CLIENT_CERT_FILE})
  set(QUILLO_TLS_CA_SOURCE ${QUILLO_CLIENT_CA_FILE})
else()
  set(QUILLO_TLS_DEVELOPMENT_SET ON)
  set(QUILLO_TLS_CERT_SOURCE ${QUILLO_DEV_TLS_DIR}/clientcert.pem)
  set(QUILLO_TLS_CA_SOURCE ${QUILLO_DEV_TLS_DIR}/clientca.pem)
endif()

# quillo_tls_client_files(target OUTPUT_VAR): copies the program's two TLS client files into the
# folder of the current CMakeLists (where the target's executable is put) by a rule, so that other
# rules can depend on them, and makes the target depend on them. Sets OUTPUT_VAR to the two copies.
function(quillo_tls_client_files target output_var)
  set(copies ${CMAKE_CURRENT_BINARY_DIR}/clientcert.pem ${CMAKE_CURRENT_BINARY_DIR}/clientca.pem)
  add_custom_command(
    OUTPUT ${copies}
    COMMAND ${CMAKE_COMMAND} -E copy ${QUILLO_TLS_CERT_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/clientcert.pem
    COMMAND ${CMAKE_COMMAND} -E copy ${QUILLO_TLS_CA_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/clientca.pem
    DEPENDS ${QUILLO_TLS_CERT_SOURCE} ${QUILLO_TLS_CA_SOURCE} quillo_dev_tls_files
    VERBATIM)
  add_custom_target(${target}_tls_files DEPENDS ${copies})
  add_dependencies(${target} ${target}_tls_files)
  set(${output_var} ${copies} PARENT_SCOPE)
endfunction()

# quillo_dev_tls_copy(NAME FOLDER): a target NAME that copies the whole development set into
# FOLDER (for tests that find the files by their relative names).
function(quillo_dev_tls_copy name folder)
  set(copies "")
  foreach(file ${QUILLO_DEV_TLS_NAMES})
    list(APPEND copies ${folder}/${file})
  endforeach()
  add_custom_command(
    OUTPUT ${copies}
    COMMAND ${CMAKE_COMMAND} -E copy ${QUILLO_DEV_TLS_FILES} ${folder}
    DEPENDS ${QUILLO_DEV_TLS_FILES} quillo_dev_tls_files
    VERBATIM)
  add_custom_target(${name} DEPENDS ${copies})
endfunction()
