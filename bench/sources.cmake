target_sources(lucerna_bench PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp
)
