# Release builds: debug information, which scripts/package splits off into the
# debug packages, and the hardening the platform's toolchain offers. The
# sanitizer and fuzz presets are Debug builds and keep their own flags (a
# sanitizer in a Release build does too); _FORTIFY_SOURCE needs optimisation,
# which only Release has here.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" OR TARVENHOLD_SANITIZE OR TARVENHOLD_SANITIZE_THREAD)
  return()
endif()

# Line tables and function names only (-g1): a backtrace with files and lines
# from a core file or a crash dump, for a few per cent more build time. Full
# debug information (-g) adds about a third to the release build's CPU time
# and almost quadruples its folder, for variable locations that -O3 mostly
# optimises out anyway.
set(TV_RELEASE_DEBUG_INFO -g1 CACHE STRING "The release builds' debug information flag (-g1, -g, -g0)")
add_compile_options(${TV_RELEASE_DEBUG_INFO})

if(WIN32)
  # Address space layout randomisation (with a relocation table), no
  # execution from data pages, randomisation above 4 GiB.
  add_link_options(-Wl,--dynamicbase,--nxcompat,--high-entropy-va)
else()
  # Checked copies and formats, stack canaries, and a read-only relocation
  # table with every symbol bound at start (full RELRO).
  add_compile_definitions(_FORTIFY_SOURCE=2)
  add_compile_options(-fstack-protector-strong)
  add_link_options(-Wl,-z,relro,-z,now)
  # The same for the C code of the Go overlay library (overlay/CMakeLists.txt),
  # with full debug information: cgo reads the types of C declarations from it.
  set(TV_CGO_CFLAGS "-g -O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong")
endif()
