# Link settings of loomcrest_worker_cleanup.
loomcrest_target_defaults(loomcrest_worker_cleanup)
target_link_libraries(loomcrest_worker_cleanup PUBLIC loomcrest_core nlohmann_json::nlohmann_json fmt::fmt)
