// Shared vocabulary of every coroutine in the program: the connection and listener types, the
// completion token that turns I/O failures into values, and exact reads and whole writes on any
// Asio stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

// After a standard header: Asio decides at its first inclusion whether the standard library
// has aligned_alloc, and every file must decide alike, or memory allocated one way in one
// file is freed the other way in another.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace helper {

// Every connection lives on one worker's io_context. Naming that executor type, rather than
// Asio's type-erased default, keeps each socket and coroutine frame smaller and each operation
// free of an indirect call.
using Executor = asio::io_context::executor_type;
using Connection = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Listener = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;

template <typename T>
using Task = asio::awaitable<T, Executor>;

// Completes with (error_code, results...) instead of throwing.
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable_t<Executor>{});

// A result travels together with its error; callers test the error first.
template <typename T>
using Result = std::pair<T, std::error_code>;

// Reads exactly buffer.size() bytes and nothing beyond them. A stream that ends early is an error.
template <typename Stream>
Task<std::error_code> ReadExactly(Stream& stream, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::error_code{};
  auto [ec, n] =
      co_await asio::async_read(stream, asio::buffer(buffer.data(), buffer.size()), use_nothrow);
  co_return ec;
}

// Writes all of bytes, or fails.
template <typename Stream>
Task<std::error_code> WriteAll(Stream& stream, std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
  co_return ec;
}

}  // namespace helper
