target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/parameter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/beam_splitter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/components_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/composite_circuit_test.cpp
)
