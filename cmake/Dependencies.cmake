# Standalone Asio (header only) and the threads it runs on.
find_package(Threads REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)

add_library(proxy_asio INTERFACE)
target_compile_definitions(proxy_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(proxy_asio INTERFACE Threads::Threads)
target_include_directories(proxy_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})

# Asio looks for clang's coroutines in <experimental/coroutine>, which libstdc++ 12 no longer
# ships; clang 14 has them in <coroutine>, as g++ does.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(proxy_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
