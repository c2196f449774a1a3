target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source_sampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simple_source_iterator.cpp
)
