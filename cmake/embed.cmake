# Turns the web page into a C++ source file: the page's bytes as one array.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUT} "// Generated from web/index.html at build time.\n#include <cstddef>\nnamespace launcher {\nextern const char kGuiPage[] = {${bytes} '\\0'};\nextern const std::size_t kGuiPageSize = ${size};\n}  // namespace launcher\n")
