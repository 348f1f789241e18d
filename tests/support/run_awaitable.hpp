#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <utility>

namespace tavro::test {

// Runs one coroutine to its end on a private io_context and returns what it returned.
template <class T>
T run_awaitable(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace tavro::test
