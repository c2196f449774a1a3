target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/permanent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/estimate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sub_permanents.cpp
)
