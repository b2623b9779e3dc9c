# Turns the panel's page, script and style into a C++ header of byte arrays, so that the
# tool carries them and serves them without reading any file at run time.
#   cmake -DOUTPUT=panel_assets.hpp -DINPUTS="a.html;b.js" -P embed.cmake
# Each input becomes `panel_asset_<name>_<ext>` (a std::string_view).
set(text "// Generated from tools/panel/page/ by embed.cmake; edit those files instead.\n#pragma once\n\n#include <string_view>\n\nnamespace zk::panel::assets {\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REPEAT "[0-9a-f][0-9a-f]" 24 line_of_bytes)
  string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND text "\ninline constexpr char ${id}_bytes[] = {\n    ${bytes}'\\0'};\n")
  string(APPEND text "inline constexpr std::string_view ${id}{${id}_bytes, ${size}};\n")
endforeach()
string(APPEND text "\n}  // namespace zk::panel::assets\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
