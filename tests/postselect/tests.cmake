target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ast_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rewriting_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grammar_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/post_select_test.cpp
)
