# Third-party libraries, all from Debian 12 packages (scripts/bootstrap.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(NOT WIN32)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()
find_package(nlohmann_json 3.11 REQUIRED)

# Boost 1.81 lives beside Debian's default 1.74; ask for it by version.
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
add_library(orvik_boost INTERFACE)
target_link_libraries(orvik_boost INTERFACE Boost::headers Boost::url Threads::Threads)
target_compile_definitions(orvik_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)

pkg_check_modules(NGTCP2 IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)

# TLS for the relay server and the relay client (Boost.Asio ssl).
find_package(OpenSSL 3 REQUIRED)

# HTTP client for the downloads the viewer fetches itself.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
