# The GOST R 34.10-94 test parameter set lives in one file,
# tests/data/vectors/gost94-params.txt; this writes it into a header for the
# code that needs it (the authority side, benchmarks and tests), as
# hexadecimal text and as the module's little-endian byte forms. Included by
# the main build and by the fuzz build; a change of the vectors file makes
# the next build configure again.
#   quor_gost94_test_params(<vectors file> <header>)
function(quor_gost94_test_params vectors header)
  file(READ ${vectors} text)
  set(body "")
  foreach(entry p:64 q:32 a:64)
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 name)
    list(GET parts 1 bytes)
    math(EXPR digits "2 * ${bytes}")
    if(NOT text MATCHES "(^|\n)${name} = ([0-9A-Fa-f]+)[ \t\r]*(\n|$)")
      message(FATAL_ERROR "${vectors}: no line '${name} = <hexadecimal>'")
    endif()
    string(TOUPPER "${CMAKE_MATCH_2}" hex)
    string(LENGTH "${hex}" length)
    if(NOT length EQUAL digits)
      message(FATAL_ERROR "${vectors}: ${name} has ${length} digits, not ${digits}")
    endif()
    # Least significant byte first: the last two digits, then the two before;
    # twelve to a line.
    set(lines "")
    set(line "")
    foreach(i RANGE 1 ${bytes})
      math(EXPR at "${digits} - 2 * ${i}")
      string(SUBSTRING "${hex}" ${at} 2 byte)
      list(APPEND line "0x${byte}")
      list(LENGTH line count)
      if(count EQUAL 12 OR i EQUAL bytes)
        list(JOIN line ", " joined)
        list(APPEND lines "    ${joined}")
        set(line "")
      endif()
    endforeach()
    list(JOIN lines ",\n" list)
    string(TOUPPER ${name} upper)
    string(APPEND body "inline constexpr char k${upper}Hex[] = \"${hex}\";\n"
                       "inline constexpr uint8_t k${upper}[${bytes}] = {\n${list}};\n")
  endforeach()
  file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${vectors})
  string(REGEX REPLACE "^(\\.\\./)+" "" source "${source}")
  file(CONFIGURE OUTPUT ${header} CONTENT "// Generated from ${source} by cmake/gost94_test_params.cmake:
// the GOST R 34.10-94 test parameter set (p of 512 bits, q of 256 bits
// dividing p - 1, a of order q). The hexadecimal forms are most significant
// digit first, the byte forms little-endian as the module holds them.
#pragma once
#include <cstdint>

namespace quor::gost94_test {

${body}
}  // namespace quor::gost94_test
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vectors})
endfunction()
