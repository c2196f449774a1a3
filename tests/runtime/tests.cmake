target_sources(lucerna_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/regex_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/combinatorics_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parallel_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allocator_heaps_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cgroup_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/use_lock_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_gate_test.cpp
)
