# The HTTP transport on libcurl; OpenSSL checks the TLS files once when a client is built.
qel_library(qel_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http.cpp PUBLIC_DEPS qel_base
            PRIVATE_DEPS CURL::libcurl OpenSSL::Crypto)
