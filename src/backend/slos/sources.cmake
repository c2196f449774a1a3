target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/prob_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_path_computer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos_v3.cpp
)
