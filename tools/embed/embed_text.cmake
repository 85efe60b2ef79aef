# Build step: writes the bytes of one text file into a C++ source as a
# NUL-terminated char array.
#   cmake -DIN=<file> -DOUT=<out.cpp> -DSYMBOL=<name> -DNAMESPACE=<ns> -P embed_text.cmake
# The output defines `extern const char <SYMBOL>[]` in namespace <NAMESPACE>.
get_filename_component(name "${IN}" NAME)
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${name}; do not edit.\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char ${SYMBOL}[];\n"
  "const char ${SYMBOL}[] = {\n${bytes}'\\0'};\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
