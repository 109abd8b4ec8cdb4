# The engines' differential fuzzers (fuzz/engines_diff_fuzz.cpp over the lines
# of one rulebase, fuzz/engines_rulebase_fuzz.cpp over generated rulebases),
# built only in a tree configured with clang and -DVELDRA_FUZZ_ENGINES=ON (see
# `make fuzz-engines`): the whole library is instrumented for libFuzzer, ASan and
# UBSan, and only the fuzzers link libFuzzer's main.
option(VELDRA_FUZZ_ENGINES "Build the engines' differential fuzzer (clang only)" OFF)
if(VELDRA_FUZZ_ENGINES)
  foreach(module ${VELDRA_MODULES})
    target_compile_options(${module} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                           -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  endforeach()
  foreach(name engines_diff_fuzz engines_rulebase_fuzz)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                           -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_compile_definitions(${name} PRIVATE VELDRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PRIVATE veldra_lib)
  endforeach()
endif()
