# The job worker: back-off, poll loop, supervision and completion, against the
# fake planning service, loopback download sources and a driven clock.
loomcrest_test(worker_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/backoff_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/report_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/supervision_test.cpp
  LIBS loomcrest_worker loomcrest_xdcc_testpeer
  LABELS worker)
