# Turns the factory state file into a C++ array: cmake -DIN=file -DOUT=file.cpp -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}: do not edit.\n#include <cstddef>\n\nnamespace cwmp::narv {\nextern const unsigned char kDefaultState[];\nextern const std::size_t kDefaultStateSize;\nconst unsigned char kDefaultState[] = {\n    ${bytes}0x00};\nconst std::size_t kDefaultStateSize = ${size};\n}  // namespace cwmp::narv\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
