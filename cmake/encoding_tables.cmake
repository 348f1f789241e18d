# Writes the character-set tables of the web's Encoding Standard as C++: every label with the
# name of its encoding, and for each single-byte encoding the code points of bytes 0x80-0xFF
# (0 where the index has none). Run as: cmake -DDATA=<folder> -DOUT=<file> -P encoding_tables.cmake
# DATA holds encodings.json and the single-byte index files (indexes/index-<name>.txt).

file(READ "${DATA}/encodings.json" json)
set(labels "")
set(single_byte "")
string(JSON groups LENGTH "${json}")
math(EXPR last_group "${groups} - 1")
foreach(g RANGE ${last_group})
  string(JSON heading GET "${json}" ${g} heading)
  string(JSON count LENGTH "${json}" ${g} encodings)
  math(EXPR last "${count} - 1")
  foreach(e RANGE ${last})
    string(JSON name GET "${json}" ${g} encodings ${e} name)
    string(JSON label_count LENGTH "${json}" ${g} encodings ${e} labels)
    math(EXPR last_label "${label_count} - 1")
    foreach(l RANGE ${last_label})
      string(JSON label GET "${json}" ${g} encodings ${e} labels ${l})
      string(APPEND labels "    {\"${label}\", \"${name}\"},\n")
    endforeach()
    if(heading STREQUAL "Legacy single-byte encodings")
      string(TOLOWER "${name}" index)
      if(index STREQUAL "iso-8859-8-i")
        set(index "iso-8859-8")  # same index; only the display direction differs
      endif()
      set(path "${DATA}/indexes/index-${index}.txt")
      if(NOT EXISTS "${path}")
        message(FATAL_ERROR "no index file for ${name}: ${path}")
      endif()
      foreach(p RANGE 127)
        set(point_${p} "0")
      endforeach()
      file(STRINGS "${path}" rows REGEX "^ *[0-9]+\t0x[0-9A-Fa-f]+")
      foreach(row IN LISTS rows)
        string(REGEX MATCH "^ *([0-9]+)\t(0x[0-9A-Fa-f]+)" _ "${row}")
        set(point_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
      endforeach()
      set(points "")
      foreach(p RANGE 127)
        string(APPEND points "${point_${p}},")
        math(EXPR column "${p} % 16")
        if(column EQUAL 15)
          string(APPEND points "\n        ")
        endif()
      endforeach()
      string(APPEND single_byte "    {\"${name}\",\n     {${points}}},\n")
    endif()
  endforeach()
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from the Encoding Standard's data by encoding_tables.cmake; do not edit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tavro::support::encoding_data {

struct Label {
  std::string_view label;  // lower case, as the table lists it
  std::string_view encoding;
};

inline constexpr Label kLabels[] = {
${labels}};

struct SingleByte {
  std::string_view encoding;
  std::array<std::uint16_t, 128> high;  // bytes 0x80-0xFF; 0: no code point
};

inline constexpr SingleByte kSingleByte[] = {
${single_byte}};

}  // namespace tavro::support::encoding_data
")
# Rewritten only when the text changes, so that an unchanged table rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
