# The partial-file convention: lock, sidecars, reserved names, links.
loomcrest_test(download_partfile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/partfile_test.cpp
  LIBS loomcrest_download_partfile loomcrest_testsupport LABELS download)
