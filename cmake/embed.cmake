# Turns a page (the browser client, the status page) into a C++ source with the function NAME
# returning it, so the server stays one file with nothing to configure.
file(READ "${IN}" hex HEX)
get_filename_component(IN_NAME "${IN}" NAME)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp" "#include \"page.h\"\n// Generated from ${IN_NAME} at build time.\nstatic const char data[] = {${bytes}};\nstd::string_view ${NAME}() { return {data, sizeof data}; }\n")
file(RENAME "${OUT}.tmp" "${OUT}")
