# System libraries, all from Debian 12 packages installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(yaml-cpp 0.7 REQUIRED)
# libyaml's parser events carry positions, which the Helm index rewrite
# needs to patch the published bytes in place.
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)

# Boost 1.81 lives beside the 1.74 runtime libraries on Debian 12; ask for it by
# version so the two sets are never mixed.
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS json CONFIG)

if(NOT TARGET tw::deps_base)
  add_library(tw_deps_base INTERFACE)
  target_link_libraries(tw_deps_base INTERFACE Threads::Threads fmt::fmt OpenSSL::Crypto PkgConfig::RE2)
  add_library(tw::deps_base ALIAS tw_deps_base)

  add_library(tw_deps_net INTERFACE)
  target_link_libraries(tw_deps_net INTERFACE Boost::headers Boost::json CURL::libcurl OpenSSL::SSL ZLIB::ZLIB)
  # Asio's io_uring/epoll choice and Beast's separate compilation stay inside src/net.
  target_compile_definitions(tw_deps_net INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
  add_library(tw::deps_net ALIAS tw_deps_net)

  # The metadata database engines; their headers stay inside src/store.
  add_library(tw_deps_store INTERFACE)
  target_link_libraries(tw_deps_store INTERFACE PkgConfig::SQLITE3 PkgConfig::LIBPQ)
  add_library(tw::deps_store ALIAS tw_deps_store)
  # The archive readers are our own; only the decompressors come from the system.
  add_library(tw_deps_archives INTERFACE)
  target_link_libraries(tw_deps_archives INTERFACE ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA PkgConfig::ZSTD)
  add_library(tw::deps_archives ALIAS tw_deps_archives)

  # yaml-cpp and Boost.JSON stay inside the configuration loader's sources.
  add_library(tw_deps_config INTERFACE)
  target_link_libraries(tw_deps_config INTERFACE yaml-cpp Boost::json)
  add_library(tw::deps_config ALIAS tw_deps_config)
endif()
