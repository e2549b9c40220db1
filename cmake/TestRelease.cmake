# A release key pair and a certificate authority made once per build folder, for the
# launchers that tests and the demo build against a local HTTPS server. Only public
# halves are compiled in; the secret key and the CA's key stay in the build folder.
set(KV_TEST_PORT "47443" CACHE STRING "Loopback port of the local HTTPS server the test launchers use")
set(kv_test_release ${CMAKE_BINARY_DIR}/test-release)

function(kv_openssl)
  execute_process(COMMAND openssl ${ARGN} WORKING_DIRECTORY ${kv_test_release}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error}")
  endif()
endfunction()

if(NOT EXISTS ${kv_test_release}/key.txt)
  file(MAKE_DIRECTORY ${kv_test_release})
  # Ed25519: the DER encodings end with the 32-byte seed and the 32-byte public key.
  kv_openssl(genpkey -algorithm ed25519 -out release.pem)
  kv_openssl(pkey -in release.pem -outform DER -out release.der)
  kv_openssl(pkey -in release.pem -pubout -outform DER -out release-public.der)
  file(READ ${kv_test_release}/release.der secret_hex HEX)
  file(READ ${kv_test_release}/release-public.der public_hex HEX)
  string(LENGTH "${secret_hex}" length)
  math(EXPR start "${length} - 64")
  string(SUBSTRING "${secret_hex}" ${start} 64 seed)
  string(LENGTH "${public_hex}" length)
  math(EXPR start "${length} - 64")
  string(SUBSTRING "${public_hex}" ${start} 64 public_key)
  file(WRITE ${kv_test_release}/secret.key "${seed}\n")
  file(CHMOD ${kv_test_release}/secret.key PERMISSIONS OWNER_READ OWNER_WRITE)
  file(REMOVE ${kv_test_release}/release.der ${kv_test_release}/release.pem)

  file(WRITE ${kv_test_release}/server.ext
       "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
       "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
  kv_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem
             -days 3650 -subj "/CN=Kestrine Vell Local CA" -addext "basicConstraints=critical,CA:TRUE"
             -addext "keyUsage=critical,keyCertSign,cRLSign")
  kv_openssl(req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr
             -subj "/CN=127.0.0.1")
  kv_openssl(x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 1 -days 3650 -out server.pem
             -extfile server.ext)
  file(WRITE ${kv_test_release}/key.txt "${public_key}")
endif()
file(READ ${kv_test_release}/key.txt KV_TEST_RELEASE_KEY)

# kv_add_config(NAME [BUILD number] [RELEASE_KEY text] [DOWNLOAD_BASE url] [EXTRA_CA file]
#               [EVENT_ORIGIN url]): a Config library like the shipped one with some values
#               replaced. Link exactly one Config library into an executable.
function(kv_add_config name)
  cmake_parse_arguments(ARG "" "BUILD;RELEASE_KEY;DOWNLOAD_BASE;EXTRA_CA;EVENT_ORIGIN" "" ${ARGN})
  foreach(setting BUILD:KV_LAUNCHER_BUILD RELEASE_KEY:KV_RELEASE_KEY DOWNLOAD_BASE:KV_DOWNLOAD_BASE
                  EXTRA_CA:KV_EXTRA_CA_FILE EVENT_ORIGIN:KV_EVENT_ORIGIN)
    string(REPLACE ":" ";" pair ${setting})
    list(GET pair 0 argument)
    list(GET pair 1 variable)
    if(DEFINED ARG_${argument})
      set(${variable} "${ARG_${argument}}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/src/base/shipped_config.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp @ONLY)
  add_library(${name} STATIC ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
