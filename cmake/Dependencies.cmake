# Third-party libraries, all from Debian 12 packages (scripts/bootstrap.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(NOT WIN32)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()
find_package(nlohmann_json 3.11 REQUIRED)

if(WIN32)
  # The Windows prefix (scripts/windows-deps.sh) holds Debian's Boost headers and Boost.URL built from them.
  find_path(ORVIK_BOOST_INCLUDE_DIR boost/version.hpp REQUIRED)
  find_library(ORVIK_BOOST_URL_LIBRARY boost_url REQUIRED)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers INTERFACE ${ORVIK_BOOST_INCLUDE_DIR})
  add_library(Boost::url STATIC IMPORTED)
  set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION ${ORVIK_BOOST_URL_LIBRARY}
    INTERFACE_LINK_LIBRARIES Boost::headers)
else()
  # Boost 1.81 lives beside Debian's default 1.74; ask for it by version.
  find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
endif()
add_library(orvik_boost INTERFACE)
target_link_libraries(orvik_boost INTERFACE Boost::headers Boost::url Threads::Threads)
target_compile_definitions(orvik_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
if(WIN32)
  target_link_libraries(orvik_boost INTERFACE ws2_32 mswsock)
endif()

# Static linking wants each library before the ones it uses.
pkg_check_modules(NGTCP2 IMPORTED_TARGET libngtcp2_crypto_gnutls libngtcp2 gnutls)

# TLS for the relay server and the relay client (Boost.Asio ssl, which is built on OpenSSL alone).
if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3 REQUIRED)
if(WIN32)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
endif()

# HTTP client for the downloads the viewer fetches itself.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
