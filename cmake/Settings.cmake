# The build-time configuration of the launcher. A release build sets the operator's
# values here; tests and tools build their own Config values instead.
set(KV_APP_ID "vezu.vivozarizuvi.ririravo" CACHE STRING "Application identifier (names the per-user folder)")
set(KV_DATA_SUBFOLDER "alpha" CACHE STRING "Folder inside the application folder that holds the data")
set(KV_PLATFORM "macos-arm64" CACHE STRING "Platform key that release manifests must name")
set(KV_LAUNCHER_BUILD "20261215133000" CACHE STRING "Build number of this launcher (14 digits)")
set(KV_RELEASE_KEY "" CACHE STRING "Release key: Ed25519 public key as 64 hexadecimal digits")
set(KV_DOWNLOAD_BASE "https://releases.kestrine-vell.net" CACHE STRING "Download server origin")
set(KV_EVENT_ORIGIN "https://events.kestrine-vell.net" CACHE STRING "Install event endpoint origin")
# Development settings: empty in a release build.
set(KV_EXTRA_CA_FILE "" CACHE STRING "Development only: extra CA file trusted for HTTPS")
set(KV_LOCAL_RELEASE_FOLDER "" CACHE STRING "Development only: read releases from this folder")

if(NOT KV_LAUNCHER_BUILD MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "KV_LAUNCHER_BUILD must be a decimal build number, got '${KV_LAUNCHER_BUILD}'")
endif()
if(NOT KV_RELEASE_KEY STREQUAL "" AND NOT KV_RELEASE_KEY MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "KV_RELEASE_KEY must be lowercase hexadecimal")
endif()

# The macOS tools, or our Linux stand-ins for them (built in tools/).
if(APPLE)
  set(kv_default_codesign "/usr/bin/codesign")
  set(kv_default_open "/usr/bin/open")
else()
  set(kv_default_codesign "${CMAKE_BINARY_DIR}/tools/kv-codesign")
  set(kv_default_open "${CMAKE_BINARY_DIR}/tools/kv-open")
endif()
set(KV_CODESIGN_TOOL "${kv_default_codesign}" CACHE STRING "Code-signature check program")
set(KV_OPEN_TOOL "${kv_default_open}" CACHE STRING "Program that opens an application bundle and waits")
