# One registration file per area; module.cpp calls them in the fixed order.
target_sources(lucerna PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/module.cpp
)
