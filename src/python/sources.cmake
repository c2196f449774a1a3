# One registration file per area; module.cpp calls them in the fixed order.
target_sources(lucerna PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/python_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/python_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permanents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annotation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/annotated_fock_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noisy_fock_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_vector.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bs_samples.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bs_count.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bs_distribution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sv_distribution.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/post_select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/optimizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fock_spaces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slos.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clifford.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampling_simulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_simulator.cpp
)
# Frames of the module that the interpreter's end of a thread unwinds park the thread instead
# (exit_guard.cpp).
target_link_options(lucerna PRIVATE -Wl,--wrap=__gxx_personality_v0)
