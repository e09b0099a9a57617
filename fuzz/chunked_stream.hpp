// An Asio stream over the fuzzer's bytes. The input's first byte k (taken modulo 17) and the k
// bytes after it are chunk lengths (each byte + 1); the rest is what the peer sends. Every read
// returns at most the rest of the current chunk, so the readers meet short reads wherever the
// fuzzer puts them; completions are posted, as a socket's are.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/check.hpp"

namespace fuzz {

struct FuzzInput {
  std::vector<std::size_t> chunks;
  std::span<const std::uint8_t> payload;
};

inline FuzzInput SplitInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input;
  std::span<const std::uint8_t> bytes(data, size);
  if (bytes.empty()) return input;
  const std::size_t count = std::min<std::size_t>(bytes[0] % 17, bytes.size() - 1);
  for (std::size_t i = 1; i <= count; ++i) input.chunks.push_back(bytes[i] + 1u);
  input.payload = bytes.subspan(count + 1);
  return input;
}

class ChunkedStream {
 public:
  using executor_type = asio::any_io_executor;

  ChunkedStream(executor_type executor, const FuzzInput& input)
      : executor_(std::move(executor)), input_(input) {}

  executor_type get_executor() const { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          std::error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(buffers) == 0) {
          } else if (consumed_ == input_.payload.size()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(buffers,
                                  asio::buffer(input_.payload.data() + consumed_, ChunkLeft()));
            Advance(n);
          }
          asio::post(executor_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  // The readers never write; a write is recorded so that a target can prove it.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          const std::size_t n = asio::buffer_size(buffers);
          written_ += n;
          asio::post(executor_, [h = std::move(handler), n]() mutable { h({}, n); });
        },
        token, buffers);
  }

  std::size_t Consumed() const { return consumed_; }
  std::size_t Written() const { return written_; }

 private:
  // What is left of the current chunk (the last chunk runs to the end of the payload).
  std::size_t ChunkLeft() const {
    const std::size_t rest = input_.payload.size() - consumed_;
    if (chunk_ >= input_.chunks.size()) return rest;
    return std::min(rest, input_.chunks[chunk_] - inChunk_);
  }

  void Advance(std::size_t n) {
    consumed_ += n;
    inChunk_ += n;
    if (chunk_ < input_.chunks.size() && inChunk_ == input_.chunks[chunk_]) {
      ++chunk_;
      inChunk_ = 0;
    }
  }

  executor_type executor_;
  FuzzInput input_;
  std::size_t consumed_ = 0;
  std::size_t chunk_ = 0;
  std::size_t inChunk_ = 0;
  std::size_t written_ = 0;
};

// Runs a reader coroutine to its end on the stream's context, as a connection's task would.
template <typename T>
T RunToEnd(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) Broken();  // the data path must not throw
    result = std::move(value);
  });
  context.run();
  Check(result.has_value());
  return std::move(*result);
}

}  // namespace fuzz
