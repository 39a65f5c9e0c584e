# Tests of the IRC XDCC exchange and the DCC transfer.
add_library(loomcrest_xdcc_testpeer STATIC ${CMAKE_CURRENT_LIST_DIR}/xdcc_test_peer.cpp)
loomcrest_target_defaults(loomcrest_xdcc_testpeer)
target_link_libraries(loomcrest_xdcc_testpeer PUBLIC fmt::fmt)

loomcrest_test(dcc_offer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dcc_offer_test.cpp
  LIBS loomcrest_download_xdcc
  LABELS download xdcc)

loomcrest_test(dcc_transfer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dcc_transfer_test.cpp
  LIBS loomcrest_download_xdcc loomcrest_xdcc_testpeer
  LABELS download xdcc)

loomcrest_test(xdcc_exchange_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xdcc_exchange_test.cpp
  LIBS loomcrest_download_xdcc loomcrest_xdcc_testpeer
  LABELS download xdcc)

# Real peers (ngircd, iroffer) in a private network namespace; skipped without root.
add_library(loomcrest_xdcc_testbed STATIC ${CMAKE_CURRENT_LIST_DIR}/xdcc_testbed.cpp)
loomcrest_target_defaults(loomcrest_xdcc_testbed)
target_link_libraries(loomcrest_xdcc_testbed PUBLIC loomcrest_xdcc_testpeer loomcrest_testsupport crypt)

loomcrest_test(xdcc_peers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xdcc_peers_test.cpp
  LIBS loomcrest_download_xdcc loomcrest_xdcc_testbed
  LABELS download xdcc peers)

loomcrest_test(xdcc_resume_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/xdcc_resume_test.cpp
  LIBS loomcrest_download_xdcc loomcrest_xdcc_testpeer
  LABELS download xdcc)
