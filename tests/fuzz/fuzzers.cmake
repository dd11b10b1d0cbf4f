# libFuzzer targets over the core, linked against the server's own mazecore so the code fuzzed is
# the code shipped. The top-level FUZZ option compiles every source with -fsanitize=fuzzer-no-link,
# so libFuzzer sees coverage inside the core.
set(FUZZTARGETS)
foreach(name request frames handshake roomdata proxy snapshot)
  add_executable(fuzz${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp)
  target_include_directories(fuzz${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/core)
  target_link_libraries(fuzz${name} PRIVATE mazecore)
  target_compile_options(fuzz${name} PRIVATE ${WARN})
  target_link_options(fuzz${name} PRIVATE -fsanitize=fuzzer)
  list(APPEND FUZZTARGETS fuzz${name})
endforeach()
add_custom_target(fuzzers DEPENDS ${FUZZTARGETS})
