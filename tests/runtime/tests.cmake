target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
)
