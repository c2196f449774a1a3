target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/setup_errors.cpp
)
