# SPDX-License-Identifier: GPL-3.0-or-later
# Debian's hardening flags, as dpkg-buildflags gives them with hardening=+all: fortified libc calls,
# the stack protector, format checks, a read-only relocation table bound at start (relro, bindnow).
# Optimisation and debug levels stay the build type's. Instrumented builds take all but fortify: its
# checked libc calls are not the ones the sanitizers intercept, so they would hide faults from them.
option(TORVEXA_HARDENING "Compile and link with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT TORVEXA_HARDENING)
  return()
endif()
find_program(TORVEXA_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT TORVEXA_DPKG_BUILDFLAGS)
  message(STATUS "No dpkg-buildflags: built without Debian's hardening flags")
  return()
endif()

set(TORVEXA_HARDENING_FLAGS)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${TORVEXA_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The build type decides -O and -g; paths in debug information stay as they are.
  list(FILTER flags EXCLUDE REGEX "^-(O|g)|^-f(file|debug|macro)-prefix-map=")
  if(NOT TORVEXA_SANITIZE STREQUAL "" OR TORVEXA_FUZZ)
    list(FILTER flags EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  endif()
  if(kind STREQUAL "LDFLAGS")
    add_link_options(${flags})
  else()
    foreach(flag ${flags})
      if(flag MATCHES "^-D_FORTIFY_SOURCE")
        # glibc's fortified calls need the optimiser; an unoptimised build would only warn.
        add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
      else()
        add_compile_options(${flag})
      endif()
    endforeach()
  endif()
  list(APPEND TORVEXA_HARDENING_FLAGS ${flags})
endforeach()
list(REMOVE_DUPLICATES TORVEXA_HARDENING_FLAGS)
message(STATUS "Hardening flags: ${TORVEXA_HARDENING_FLAGS}")
