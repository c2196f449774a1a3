target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/version_check_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interruptible_test.cpp
)
