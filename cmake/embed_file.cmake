# Writes a C++ source defining corvane::embedded::${SYM} with the bytes of ${IN}.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR len "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "#include <string_view>\nnamespace corvane::embedded {\nstatic const char ${SYM}_data[] = {\n${bytes}0x00};\nextern const std::string_view ${SYM};\nconst std::string_view ${SYM}(${SYM}_data, ${len});\n}\n")
