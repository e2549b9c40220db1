# kv_launcher_bundle(NAME target EXECUTABLE launcher-target BUILD number [OUTPUT folder]):
# the launcher as the application bundle that self-update installs,
#   OUTPUT/Kestrine Vell Launcher.app/Contents/MacOS/kestrine-vell-launcher
#   OUTPUT/Kestrine Vell Launcher.app/Contents/Info.plist
# sealed for the code-signature check of this platform (kv-codesign on Linux). The
# Linux web process needs nothing inside the bundle.
function(kv_launcher_bundle)
  cmake_parse_arguments(ARG "" "NAME;EXECUTABLE;BUILD;OUTPUT" "" ${ARGN})
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT ${CMAKE_BINARY_DIR}/bundles/${ARG_NAME})
  endif()
  set(bundle "${ARG_OUTPUT}/Kestrine Vell Launcher.app")
  set(kv_bundle_build ${ARG_BUILD})
  configure_file(${PROJECT_SOURCE_DIR}/src/launcher/Info.plist.in ${ARG_OUTPUT}/Info.plist @ONLY)
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}/sealed"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${bundle}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/Contents/MacOS"
    COMMAND ${CMAKE_COMMAND} -E copy ${ARG_OUTPUT}/Info.plist "${bundle}/Contents/Info.plist"
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${ARG_EXECUTABLE}> "${bundle}/Contents/MacOS/kestrine-vell-launcher"
    COMMAND $<TARGET_FILE:kvl-publish> seal "${bundle}"
    COMMAND ${CMAKE_COMMAND} -E touch "${ARG_OUTPUT}/sealed"
    DEPENDS ${ARG_EXECUTABLE} kvl-publish ${ARG_OUTPUT}/Info.plist
    COMMENT "Bundling ${ARG_EXECUTABLE} as ${bundle}"
    VERBATIM)
  add_custom_target(${ARG_NAME} ALL DEPENDS "${ARG_OUTPUT}/sealed")
endfunction()

kv_launcher_bundle(NAME launcher_bundle EXECUTABLE kestrine-vell-launcher BUILD ${KV_LAUNCHER_BUILD})
kv_launcher_bundle(NAME test_launcher_bundle EXECUTABLE kv-test-launcher BUILD ${KV_LAUNCHER_BUILD})
