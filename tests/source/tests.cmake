target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/source_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source_sampler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simple_source_iterator_test.cpp
)
