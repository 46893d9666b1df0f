# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=ns::name -P EmbedText.cmake
# Writes a C++ file defining `const std::string& SYMBOL()` that returns INPUT's bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${SYMBOL}")
set(ns ${CMAKE_MATCH_1})
set(fn ${CMAKE_MATCH_2})
math(EXPR size "${hex_length} / 2")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\n#include <string>\n\nnamespace ${ns} {\n\
const std::string& ${fn}() {\n    static const char bytes[] = {${bytes} 0};\n\
    static const std::string text(bytes, ${size});\n    return text;\n}\n} // namespace ${ns}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
