# ORVANE_HARDEN: the hardening Debian expects of a network-facing binary, for the release preset
# and the Debian package. The flags are Debian's own (dpkg-buildflags with hardening=+all:
# _FORTIFY_SOURCE, stack protector, format checks, full RELRO with BIND_NOW), plus stack clash
# protection and control-flow protection, which Debian 12's dpkg does not add yet, and PIE.
# Leave it off in sanitizer builds (their presets do): the sanitizers do not combine with
# _FORTIFY_SOURCE.
option(ORVANE_HARDEN "Build with Debian's hardening flags (dpkg-buildflags hardening=+all)" OFF)
if(NOT ORVANE_HARDEN)
  return()
endif()

find_program(ORVANE_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${ORVANE_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The build type chooses optimisation and debug information, and the prefix map only concerns
  # reproducible paths; the rest is hardening.
  list(FILTER flags EXCLUDE REGEX "^-(O[0-9s]?|g|ffile-prefix-map=.*)$")
  set(ORVANE_HARDEN_${kind} ${flags})
endforeach()

include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "ORVANE_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported} AND NOT flag IN_LIST ORVANE_HARDEN_CXXFLAGS)
    list(APPEND ORVANE_HARDEN_CXXFLAGS ${flag})
  endif()
endforeach()

add_compile_options(${ORVANE_HARDEN_CPPFLAGS} ${ORVANE_HARDEN_CXXFLAGS})
add_link_options(${ORVANE_HARDEN_LDFLAGS})
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
