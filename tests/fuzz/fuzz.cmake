# libFuzzer targets (clang only): one per text or byte parser; see `make fuzz`.
set(LUCERNA_FUZZ_TARGETS basic_state annotation post_select circuit detector)
foreach(target IN LISTS LUCERNA_FUZZ_TARGETS)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp)
  target_link_libraries(fuzz_${target} PRIVATE lucerna_engine)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
endforeach()
