# Run at build time for the tests: a fresh release-signing key from the patch-server just built
# (--generate-key), and trusted key values made from the client's own template with that key's
# public half, as a build with PATCHER_TRUSTED_KEYS set to it would have.
#   cmake -DSERVER=<patch-server> -DKEY=<key file> -DTEMPLATE=<trusted_key_values.cpp.in>
#         -DOUT=<trusted_key_values.cpp> -P make_test_keys.cmake
file(REMOVE "${KEY}")
execute_process(COMMAND "${SERVER}" --generate-key "${KEY}"
                OUTPUT_VARIABLE public RESULT_VARIABLE status ERROR_VARIABLE problem
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "patch-server --generate-key failed: ${problem}")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/trusted_keys.cmake")
patcher_check_trusted_keys("${public}" 1)
set(PATCHER_TRUSTED_KEYS "${public}")
set(PATCHER_TRUSTED_KEY_THRESHOLD 1)
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
