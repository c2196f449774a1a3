target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/parameter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/variable_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/component.cpp
  ${CMAKE_CURRENT_LIST_DIR}/beam_splitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phase_shifter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unitary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permutation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/barrier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/composite_circuit.cpp
)
