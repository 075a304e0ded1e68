# Tests that bind the fixed loopback ports (the control port 45510, the relay ports 8000-8999).
# Where this configure runs as root and may make a network namespace (CI does), each such test runs
# in one of its own (tests/support/in-private-network), so they run side by side (ctest -j) and
# never meet another process's ports; elsewhere they share one CTest lock and run one at a time. A
# tree configured as root is therefore also run as root. ORVANE_FIXED_PORTS_LAUNCHER is the command
# prefix (empty without), ORVANE_FIXED_PORTS_PROPERTIES the test properties that go with it, for
# the test layers and for the package's checks (packaging/), which start the packaged binary.
set(ORVANE_FIXED_PORTS_LAUNCHER)
set(ORVANE_FIXED_PORTS_PROPERTIES RESOURCE_LOCK fixed_loopback_ports)
execute_process(COMMAND id -u OUTPUT_VARIABLE orvane_configure_uid OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(orvane_configure_uid STREQUAL "0")
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tests/support/in-private-network true
    RESULT_VARIABLE orvane_private_network_result OUTPUT_QUIET ERROR_QUIET)
  if(orvane_private_network_result EQUAL 0)
    set(ORVANE_FIXED_PORTS_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/in-private-network)
    set(ORVANE_FIXED_PORTS_PROPERTIES)
  endif()
endif()

# Makes the tests of an executable that uses the fixed ports run through the launcher above. CMake
# puts a target's CROSSCOMPILING_EMULATOR before its add_test commands and gtest_discover_tests
# runs both the listing and each test through it (under policy CMP0158 NEW, from CMake 3.29, only
# when cross-compiling: the top-level CMakeLists.txt sets it OLD).
function(orvane_uses_fixed_ports target)
  if(ORVANE_FIXED_PORTS_LAUNCHER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${ORVANE_FIXED_PORTS_LAUNCHER}")
  endif()
endfunction()
