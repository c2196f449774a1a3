target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/binomial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ppnr_detector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bs_layered_detector.cpp
)
