target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fock_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bs_samples.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annotation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/basic_state_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noisy_fock_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annotated_fock_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/any_fock_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_mask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_array.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_space.cpp
  ${CMAKE_CURRENT_LIST_DIR}/distribution_math.cpp
  ${CMAKE_CURRENT_LIST_DIR}/basic_state_distribution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector_distribution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector_measure.cpp
)
