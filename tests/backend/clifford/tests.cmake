target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clifford2017_cpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clifford2017_test.cpp
)
