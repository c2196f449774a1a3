target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/coefficients_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/walkers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/steiner_walker_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slap_test.cpp
)
