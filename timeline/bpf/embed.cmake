# cmake -DBTF=FILE -DNOTES=FILE -DOUT=HEADER -P embed.cmake: writes HEADER,
# which holds the bytes of BTF, the kernel's types that the recorder
# relocates against, and of NOTES, the notes (its build ID) of the kernel
# they were taken from; NOTES empty or unreadable: none.
file(READ "${BTF}" btf HEX)
set(notes "")
if(NOT NOTES STREQUAL "" AND EXISTS "${NOTES}")
  file(READ "${NOTES}" notes HEX)
endif()
string(LENGTH "${btf}" btf_digits)
string(LENGTH "${notes}" notes_digits)
math(EXPR btf_size "${btf_digits} / 2")
math(EXPR notes_size "${notes_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," btf "${btf}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," notes "${notes}")
file(WRITE "${OUT}" "// Made at build time by embed.cmake.\n#pragma once\n#include <cstddef>\n"
  "inline constexpr unsigned char k_built_types[] = {${btf}0};\n"
  "inline constexpr std::size_t k_built_types_size = ${btf_size};\n"
  "inline constexpr unsigned char k_built_notes[] = {${notes}0};\n"
  "inline constexpr std::size_t k_built_notes_size = ${notes_size};\n")
