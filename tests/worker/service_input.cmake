# The worker against hostile service answers: numbers out of any sane range,
# a wall clock that jumps, ids and texts that try to escape their place.
loomcrest_test(worker_service_input_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_input_test.cpp
  LIBS loomcrest_worker
  LABELS worker)
