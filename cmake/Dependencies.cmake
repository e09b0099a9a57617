# Standalone Asio (header only) and the threads it runs on.
find_package(Threads REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)

if(CMAKE_CROSSCOMPILING)
  # The cross compiler must not see the host's /usr/include (its glibc headers would win over
  # mingw's), so it gets a folder that holds only Asio.
  set(PROXY_ASIO_INCLUDE ${CMAKE_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${PROXY_ASIO_INCLUDE})
  file(CREATE_LINK ${ASIO_INCLUDE_DIR}/asio.hpp ${PROXY_ASIO_INCLUDE}/asio.hpp SYMBOLIC)
  file(CREATE_LINK ${ASIO_INCLUDE_DIR}/asio ${PROXY_ASIO_INCLUDE}/asio SYMBOLIC)
else()
  set(PROXY_ASIO_INCLUDE ${ASIO_INCLUDE_DIR})
endif()

add_library(proxy_asio INTERFACE)
target_compile_definitions(proxy_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(proxy_asio INTERFACE Threads::Threads)
target_include_directories(proxy_asio SYSTEM INTERFACE ${PROXY_ASIO_INCLUDE})
if(WIN32)
  target_link_libraries(proxy_asio INTERFACE ws2_32 mswsock)
endif()

# Debian ships GoogleTest for the cross compiler only as sources: build them here.
if(PROXY_TESTS AND CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  # It names its targets GTest::gtest and GTest::gtest_main, as find_package(GTest) would.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Asio looks for clang's coroutines in <experimental/coroutine>, which libstdc++ 12 no longer
# ships; clang 14 has them in <coroutine>, as g++ does.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(proxy_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
