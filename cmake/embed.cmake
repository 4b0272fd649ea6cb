# Writes a file's bytes into a C++ source as a char array, so that the
# program carries it: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
  "// Made by cmake/embed.cmake from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n\nnamespace veskhub {\n"
  "extern const char ${NAME}[] = {\n${body}'\\0'};\n"
  "extern const size_t ${NAME}_SIZE = ${size};\n}  // namespace veskhub\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
