target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/detector_models_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detector_sampling_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/binomial_test.cpp
)
