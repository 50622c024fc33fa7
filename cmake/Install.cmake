# What `cmake --install BUILD --prefix PREFIX` puts in place: the program in PREFIX/bin, the
# metrics endpoint's HTTP listener module in PREFIX/lib/corvane/ (where the program looks for
# it, beside ../lib/corvane of its own directory) and the orchestrator plug-in package in
# PREFIX/lib/corvane/python/ (where `corvane sky install-plugin` of the installed program takes
# it from). The node bootstrap script installs this way.
if(NOT TARGET corvane OR NOT TARGET corvane_http_listener OR NOT TARGET corvane_skypilot)
  return()
endif()
install(TARGETS corvane RUNTIME DESTINATION bin)
install(TARGETS corvane_http_listener LIBRARY DESTINATION lib/corvane)
install(DIRECTORY ${CORVANE_SKYPILOT_DIR} DESTINATION lib/corvane/python
        USE_SOURCE_PERMISSIONS
        PATTERN __pycache__ EXCLUDE)
