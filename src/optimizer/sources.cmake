target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/optimization_problem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fidelity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/circuit_optimizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rectangular_decomposer.cpp
)
