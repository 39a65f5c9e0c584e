# Link settings of loomcrest_download (instructions, progress, limiter, HTTP engine).
# Only the api package's record types are used (header-only), so loomcrest_api
# is not linked.
get_target_property(_loomcrest_dl_type loomcrest_download TYPE)
if(NOT _loomcrest_dl_type STREQUAL "INTERFACE_LIBRARY")
  loomcrest_target_defaults(loomcrest_download)
  target_link_libraries(loomcrest_download PUBLIC loomcrest_download_partfile loomcrest_core loomcrest_core_curl CURL::libcurl fmt::fmt nlohmann_json::nlohmann_json)
endif()
