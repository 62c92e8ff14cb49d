# Tests of the host program: the process as a browser runs it, the worker in process, a soak test,
# and the end-to-end test from a real Chromium.

# The host built with the test table (signed copies of SoftHSM2 and the test module), for the tests
# that sign on a token; it sits beside the shipped one in the bundle.
add_executable(VarnellHostTokenTables ${CMAKE_SOURCE_DIR}/src/Host/main.cpp)
target_link_libraries(VarnellHostTokenTables PRIVATE varnell_host host_tables_tokens)
varnell_place_in_app(VarnellHostTokenTables)

add_library(host_process_support STATIC HostProcess.cpp)
target_include_directories(host_process_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(host_process_support PRIVATE
  HOST_PROGRAM="$<TARGET_FILE:VarnellHost>"
  TOKEN_HOST_PROGRAM="$<TARGET_FILE:VarnellHostTokenTables>")

varnell_add_gtest(host_program_tests
  SOURCES HostProcessTest.cpp WorkThreadTest.cpp
  LIBS host_process_support varnell_host host_tables_none zlog_testutil)
add_dependencies(host_program_tests VarnellHost)
varnell_place_in_app(host_program_tests)

varnell_add_gtest(host_soak_tests
  SOURCES HostSoakTest.cpp
  LIBS host_process_support testp11_client
  LABELS soak)
add_dependencies(host_soak_tests VarnellHostTokenTables)

# Several token hosts signing at once on one test-module token whose PIN tries all of them share.
varnell_add_gtest(host_pin_guard_tests
  SOURCES HostPinGuardTest.cpp
  LIBS host_process_support testp11_client varnell_log)
target_include_directories(host_pin_guard_tests SYSTEM PRIVATE ${TESTP11_P11KIT_INCLUDE_DIRS})
add_dependencies(host_pin_guard_tests VarnellHostTokenTables)

# The certificate window of the host on the display, answered with xdotool, its requests to the
# window manager read with Xlib (skipped without a display).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
varnell_add_gtest(host_window_tests
  SOURCES HostWindowTest.cpp
  LIBS host_process_support testp11_client PkgConfig::X11)
add_dependencies(host_window_tests VarnellHostTokenTables)
target_include_directories(host_window_tests PRIVATE ${CMAKE_SOURCE_DIR}/src/zlog)  # the result codes
varnell_run_serial(host_window_tests)

# The example extension driven in a real browser by a script of tests/Host against the token host;
# exit status 77 (no browser or SoftHSM2 installed) is a skip.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(host_browser_test name script timeout)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/${script}
            --host $<TARGET_FILE:VarnellHostTokenTables> --source-dir ${CMAKE_SOURCE_DIR}
            --softhsm-module ${SOFTHSM2_MODULE})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${VARNELL_TEST_ENV}"
    TIMEOUT ${timeout}
    SKIP_RETURN_CODE 77
    LABELS e2e)
endfunction()

# Headless Chromium through DevTools. Its certificate window shares the display with the other
# window tests: it runs alone.
host_browser_test(host_chromium_e2e chromium_e2e.py 300)
set_tests_properties(host_chromium_e2e PROPERTIES RUN_SERIAL TRUE)
# Firefox ESR, results POSTed by the page (no browser driver); it waits 90 s at most for them.
host_browser_test(host_firefox_e2e firefox_e2e.py 240)

# Termination signals sent to the token host; the dialog case uses the display's pointer and
# keyboard focus, so it runs alone.
varnell_add_gtest(host_signal_tests
  SOURCES HostSignalTest.cpp
  LIBS host_process_support testp11_client varnell_log)
add_dependencies(host_signal_tests VarnellHostTokenTables)
set(host_signal_serial "${CMAKE_CURRENT_BINARY_DIR}/host_signal_tests_serial.cmake")
file(WRITE "${host_signal_serial}" "foreach(t \${host_signal_tests_TESTS})\n  if(t MATCHES \"OnTheDisplay\")\n    set_tests_properties(\${t} PROPERTIES RUN_SERIAL TRUE)\n  endif()\nendforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${host_signal_serial}")
