# The client programs read "clientcert.pem" and "clientca.pem" beside themselves at start-up and
# do not start without them. An installation brings its own; a build gets a development set,
# made once per build folder with scripts/make-test-certs.sh (the matching server certificate,
# server.pem and server.key, lies in the same folder for an HTTPS devserver).
set(QUILLO_DEV_TLS_DIR ${CMAKE_BINARY_DIR}/dev-tls)
add_custom_command(
  OUTPUT ${QUILLO_DEV_TLS_DIR}/clientca.pem ${QUILLO_DEV_TLS_DIR}/clientcert.pem
  COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/make-test-certs.sh ${QUILLO_DEV_TLS_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-test-certs.sh
  COMMENT "Making the development TLS client files"
  VERBATIM)
add_custom_target(quillo_dev_tls_files
  DEPENDS ${QUILLO_DEV_TLS_DIR}/clientca.pem ${QUILLO_DEV_TLS_DIR}/clientcert.pem)

# Puts the development TLS client files beside a program's executable.
function(quillo_tls_client_files target)
  add_dependencies(${target} quillo_dev_tls_files)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
      ${QUILLO_DEV_TLS_DIR}/clientca.pem ${QUILLO_DEV_TLS_DIR}/clientcert.pem $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
