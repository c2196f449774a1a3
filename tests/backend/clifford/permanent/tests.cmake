target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/permanent_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/estimate_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sub_permanents_test.cpp
)
