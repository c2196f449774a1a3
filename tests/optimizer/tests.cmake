target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fidelity_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/circuit_optimizer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rectangular_decomposer_test.cpp
)
