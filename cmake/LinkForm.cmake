# How zaro is linked. Every toolchain gets the plain link: the C++ libraries
# static where they are archives, --as-needed and --gc-sections. Three things
# make a start faster where the toolchain allows them, each checked here by
# a test link (docs/ARCHITECTURE.md, "Start-up"; figures in bench/README.md):
#   - packed relative relocations (-z pack-relative-relocs: GNU ld 2.38 and
#     later; gold refuses it, lld 14 ignores it with a warning);
#   - no standard stream built at start (--wrap of ios_base::Init and the
#     eight streams), where a program linked so starts and leaves them unbuilt;
#   - the start-up order (ZARO_STARTUP_ORDER): a first link run under
#     callgrind at build time, whose linker script orders the final link. It
#     needs valgrind, a linker that reads INSERT scripts (gold does not), and
#     a native build, since the build runs what it builds.
# Sets ZARO_LINK_OPTIONS, ZARO_STREAM_WRAP and ZARO_ORDERED_LINK, and says
# which form is used and why.
#
# Expects YAMLCPP_STATIC (the archive, or false when only the shared library
# is there) and YAML_CPP_INCLUDE_DIR.

include(CheckLinkerFlag)

set(ZARO_STARTUP_ORDER AUTO CACHE STRING
  "Order the link by a profile of the start (needs valgrind, GNU ld or lld, a native build): AUTO, ON or OFF")
set_property(CACHE ZARO_STARTUP_ORDER PROPERTY STRINGS AUTO ON OFF)

set(_checks ${CMAKE_CURRENT_LIST_DIR}/link-checks)
# One line for each choice, said at the end.
set(_said "")

# A linker that only warns about an option it ignores (lld and an unknown -z
# value) must count as refusing it.
set(_strict -Wl,--fatal-warnings)

# libstdc++ linked into the program, unless yaml-cpp is the shared library,
# which brings the shared libstdc++ with it (two copies in one process share
# no allocator or locale state).
set(ZARO_LINK_OPTIONS "")
if(YAMLCPP_STATIC)
  set(CMAKE_REQUIRED_QUIET ON)
  check_linker_flag(CXX -static-libstdc++ ZARO_LINKS_STATIC_LIBSTDCXX)
  unset(CMAKE_REQUIRED_QUIET)
  if(ZARO_LINKS_STATIC_LIBSTDCXX)
    list(APPEND ZARO_LINK_OPTIONS -static-libstdc++ -static-libgcc)
    list(APPEND _said "C++ libraries linked in")
  else()
    list(APPEND _said "libstdc++ shared: the compiler has no libstdc++.a")
  endif()
else()
  list(APPEND _said "yaml-cpp and libstdc++ shared: no libyaml-cpp.a")
endif()
list(APPEND ZARO_LINK_OPTIONS -Wl,--as-needed -Wl,--gc-sections)

try_compile(ZARO_LINKS_PACKED_RELOCS SOURCES ${_checks}/plain_main.cpp NO_CACHE
  LINK_OPTIONS ${_strict} -Wl,-z,pack-relative-relocs)
if(ZARO_LINKS_PACKED_RELOCS)
  list(APPEND ZARO_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
  list(APPEND _said "packed relative relocations on")
else()
  list(APPEND _said "packed relative relocations off: the linker refuses -z pack-relative-relocs")
endif()

# The streams: only with libstdc++ linked in, where every reference to a
# stream is an undefined one the wrap reaches (in a shared libstdc++ the
# streams are referenced where no wrap applies). A program linked the same way
# must link, start, write, and find std::cout unbuilt; on a toolchain whose
# libstdc++ builds the streams itself (GCC 13 and later) the link fails or the
# streams are built, and then the wrap is left out.
set(ZARO_STREAM_WRAP OFF)
set(_wraps "")
foreach(sym _ZNSt8ios_base4InitC1Ev _ZNSt8ios_base4InitD1Ev
    _ZSt4cout _ZSt4cerr _ZSt4clog _ZSt3cin _ZSt5wcout _ZSt5wcerr _ZSt5wclog _ZSt4wcin)
  list(APPEND _wraps -Wl,--wrap=${sym})
endforeach()
if(NOT ZARO_LINKS_STATIC_LIBSTDCXX OR NOT YAMLCPP_STATIC)
  list(APPEND _said "standard streams built at start: libstdc++ is not linked in")
elseif(CMAKE_CROSSCOMPILING)
  list(APPEND _said "standard streams built at start: a cross build cannot run the check")
else()
  try_run(_wrap_ran _wrap_linked
    SOURCES ${_checks}/stream_wrap.cpp ${_checks}/stream_user.cpp NO_CACHE
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${YAML_CPP_INCLUDE_DIR}"
    COMPILE_DEFINITIONS -DZARO_CHECK_YAMLCPP
    LINK_OPTIONS ${ZARO_LINK_OPTIONS} ${_wraps}
    LINK_LIBRARIES ${YAMLCPP_STATIC}
    CXX_STANDARD 20
    COMPILE_OUTPUT_VARIABLE _wrap_build RUN_OUTPUT_STDOUT_VARIABLE _wrap_out)
  if(NOT _wrap_linked)
    string(REGEX MATCH "undefined reference to [^\n]*|error: [^\n]*" _wrap_error "${_wrap_build}")
    list(APPEND _said "standard streams built at start: the wrapped link fails (${_wrap_error})")
  elseif(NOT _wrap_ran EQUAL 0)
    list(APPEND _said "standard streams built at start: the wrapped program fails (${_wrap_ran})")
  elseif(NOT _wrap_out STREQUAL "unmade\n")
    list(APPEND _said "standard streams built at start: libstdc++ builds them itself")
  else()
    set(ZARO_STREAM_WRAP ON)
    list(APPEND ZARO_LINK_OPTIONS ${_wraps})
    list(APPEND _said "standard streams left unbuilt")
  endif()
endif()

set(ZARO_ORDERED_LINK OFF)
set(_order_missing "")
if(NOT ZARO_STARTUP_ORDER STREQUAL "OFF")
  if(CMAKE_CROSSCOMPILING)
    list(APPEND _order_missing "a cross build cannot run what it builds")
  endif()
  find_program(ZARO_VALGRIND valgrind)
  if(NOT ZARO_VALGRIND)
    list(APPEND _order_missing "no valgrind")
  endif()
  find_program(ZARO_PYTHON3 python3)
  find_program(ZARO_OBJDUMP objdump)
  find_program(ZARO_NM nm)
  if(NOT ZARO_PYTHON3 OR NOT ZARO_OBJDUMP OR NOT ZARO_NM)
    list(APPEND _order_missing "scripts/startup-order needs python3, objdump and nm")
  endif()
  try_compile(ZARO_LINKS_INSERT_SCRIPT SOURCES ${_checks}/plain_main.cpp NO_CACHE
    COMPILE_DEFINITIONS -ffunction-sections
    LINK_OPTIONS ${_strict} -Wl,-T,${_checks}/insert_script.ld)
  if(NOT ZARO_LINKS_INSERT_SCRIPT)
    list(APPEND _order_missing "the linker does not take INSERT scripts")
  endif()
  if(_order_missing STREQUAL "")
    set(ZARO_ORDERED_LINK ON)
  elseif(ZARO_STARTUP_ORDER STREQUAL "ON")
    list(JOIN _order_missing "; " _order_missing)
    message(FATAL_ERROR "ZARO_STARTUP_ORDER=ON, but: ${_order_missing}. Use AUTO or OFF for the plain link.")
  endif()
endif()
if(ZARO_ORDERED_LINK)
  list(APPEND _said "start-up order on")
elseif(ZARO_STARTUP_ORDER STREQUAL "OFF")
  list(APPEND _said "start-up order off: ZARO_STARTUP_ORDER=OFF")
else()
  list(JOIN _order_missing ", " _order_missing)
  list(APPEND _said "start-up order off: ${_order_missing}")
endif()
foreach(line IN LISTS _said)
  message(STATUS "zaro link: ${line}")
endforeach()
if(NOT ZARO_ORDERED_LINK OR NOT ZARO_LINKS_PACKED_RELOCS OR NOT ZARO_STREAM_WRAP)
  message(STATUS "zaro link: what is off makes each start slower (README.md, \"Building elsewhere\")")
endif()
