target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clifford_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clifford2017_cpu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clifford2017.cpp
)
