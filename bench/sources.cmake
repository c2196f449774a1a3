target_sources(lucerna_bench PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permanent_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/circuit_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_space_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_state_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/distribution_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector_bench.cpp
)

# One process per case: times and memory of SLOS at scale.
add_executable(lucerna_slos_scale ${CMAKE_CURRENT_LIST_DIR}/slos_scale.cpp)
target_link_libraries(lucerna_slos_scale PRIVATE lucerna_engine)
