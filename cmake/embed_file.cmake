# Writes one embedded data file as C++: called by corvane_embed_data at build time.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
# Break the initializer into lines of 32 bytes so compilers and editors cope.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace corvane::data {\nnamespace {\nconstexpr char kBytes[] = {\n${body}'\\0'};\n}  // namespace\nextern const std::string_view ${NAME};\nconst std::string_view ${NAME}{kBytes, ${size}};\n}  // namespace corvane::data\n")
