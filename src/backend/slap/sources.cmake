target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configurator_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unitary_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coefficients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/walkers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/steiner_walker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/steiner_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slap_sampler.cpp
)
