# Precompiled headers: Asio's and the standard library's, which every file of the program and the
# tests reads, parsed once for each target instead of once for each file. A standard header comes
# first, for the reason helper/runtime/io.hpp gives: the precompiled Asio then decides about
# aligned_alloc as every file that includes it after a standard header does. Only system headers
# go in, so the project's own files are compiled, and warned about, as they are without it.
# -DPROXY_PCH=OFF builds without them.
option(PROXY_PCH "Precompile Asio's and the standard headers" ON)

set(PROXY_PCH_HEADERS
  <cstddef> <cstdint> <chrono> <memory> <optional> <string> <string_view> <system_error> <thread>
  <utility> <vector>
  <asio.hpp> <asio/experimental/as_tuple.hpp>)

# proxy_precompile(TARGET [HEADER...]): the shared set, then the target's own system headers.
function(proxy_precompile target)
  if(PROXY_PCH)
    target_precompile_headers(${target} PRIVATE ${PROXY_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# proxy_precompile_from(TARGET OTHER): OTHER's precompiled headers, for a target whose flags are
# OTHER's.
function(proxy_precompile_from target other)
  if(PROXY_PCH)
    target_precompile_headers(${target} REUSE_FROM ${other})
  endif()
endfunction()
