target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fock_state_test.cpp
)
