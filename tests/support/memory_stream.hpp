// An Asio stream over bytes in memory, for driving the protocol readers and writers exactly as
// the server does: reads return at most up to the next split point, so short reads happen where
// a test wants them; writes are recorded.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

// After a standard header, for the reason helper/runtime/io.hpp gives.
#include <asio.hpp>

namespace test_support {

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type executor, std::vector<std::uint8_t> input,
               std::vector<std::size_t> splits = {})
      : executor_(std::move(executor)), input_(std::move(input)), splits_(std::move(splits)) {}

  executor_type get_executor() const { return executor_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          std::error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(buffers) == 0) {
          } else if (consumed_ == input_.size()) {
            ec = asio::error::eof;
          } else {
            const std::size_t limit = NextSplit() - consumed_;
            n = asio::buffer_copy(buffers, asio::buffer(input_.data() + consumed_, limit));
            consumed_ += n;
          }
          asio::post(executor_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          std::error_code ec = failWrites_ ? asio::error::broken_pipe : std::error_code{};
          std::size_t n = 0;
          if (!failWrites_) {
            for (auto b = asio::buffer_sequence_begin(buffers);
                 b != asio::buffer_sequence_end(buffers); ++b) {
              auto* p = static_cast<const std::uint8_t*>((*b).data());
              written_.insert(written_.end(), p, p + (*b).size());
              n += (*b).size();
            }
          }
          asio::post(executor_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  std::size_t Consumed() const { return consumed_; }
  const std::vector<std::uint8_t>& Written() const { return written_; }
  void FailWrites() { failWrites_ = true; }

 private:
  std::size_t NextSplit() const {
    for (std::size_t split : splits_) {
      if (split > consumed_ && split < input_.size()) return split;
    }
    return input_.size();
  }

  executor_type executor_;
  std::vector<std::uint8_t> input_;
  std::vector<std::size_t> splits_;
  std::size_t consumed_ = 0;
  std::vector<std::uint8_t> written_;
  bool failWrites_ = false;
};

// Runs a coroutine to its end on a fresh context and returns its result.
template <typename T, typename Executor>
T RunToEnd(asio::io_context& context, asio::awaitable<T, Executor> task) {
  std::optional<T> result;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  context.run();
  context.restart();
  return std::move(*result);
}

}  // namespace test_support
