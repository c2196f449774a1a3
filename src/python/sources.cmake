# One registration file per area; module.cpp calls them in the fixed order.
target_sources(lucerna PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annotation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bs_samples.cpp
)
