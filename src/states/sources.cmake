target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/fock_state.cpp
)
