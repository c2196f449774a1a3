target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/output_caches_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_steps_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_single_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noisy_sampling_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampling_simulator_test.cpp
)
