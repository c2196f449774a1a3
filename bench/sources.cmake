target_sources(lucerna_bench PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permanent_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clifford_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/circuit_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_space_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_state_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/distribution_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampling_simulator_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/optimizer_bench.cpp
)

# SLAP against SLOS_V3, one child process per case for its peak memory.
add_executable(lucerna_slap_bench ${CMAKE_CURRENT_LIST_DIR}/slap_vs_slos.cpp)
target_link_libraries(lucerna_slap_bench PRIVATE lucerna_engine)

# One process per case: times and memory of SLOS at scale.
add_executable(lucerna_slos_scale ${CMAKE_CURRENT_LIST_DIR}/slos_scale.cpp)
target_link_libraries(lucerna_slos_scale PRIVATE lucerna_engine)
