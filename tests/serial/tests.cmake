target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/circuit_serial_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_input_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detector_deserializer_test.cpp
)
