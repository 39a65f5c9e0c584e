# Start-up clean-up of partial downloads.
loomcrest_test(worker_cleanup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cleanup_test.cpp
  LIBS loomcrest_worker_cleanup LABELS worker)
