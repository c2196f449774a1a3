target_sources(lucerna_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/detector_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_caches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_simulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_separable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_superposed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_heralds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strong_detectors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/svd_sampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noisy_sampling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sampling_simulator.cpp
)
