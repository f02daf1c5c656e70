# The JSON-over-HTTP exchange with the discovery endpoint and the metadata service.
qel_library(qel_util_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http.cpp PUBLIC_DEPS qel_http qel_app
            PRIVATE_DEPS nlohmann_json::nlohmann_json)
