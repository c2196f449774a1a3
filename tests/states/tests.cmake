target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fock_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bs_samples_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annotation_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/basic_state_parser_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noisy_fock_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annotated_fock_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/any_fock_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_mask_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_array_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs_map_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_space_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/basic_state_distribution_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/distribution_fill_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector_distribution_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector_measure_test.cpp
)
