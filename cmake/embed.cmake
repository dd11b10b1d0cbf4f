# Turns the browser client into a C++ source, so the server stays one file with nothing to configure.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp" "#include \"page.h\"\n// Generated from client/index.html at build time.\nstatic const char data[] = {${bytes}};\nstd::string_view indexpage() { return {data, sizeof data}; }\n")
file(RENAME "${OUT}.tmp" "${OUT}")
