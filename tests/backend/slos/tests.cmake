target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/slos_backends_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_layered_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_map_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/planned_memory_test.cpp
)
