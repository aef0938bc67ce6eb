#pragma once
// Runs one awaitable to its end on a small thread pool and returns its value.

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/awaitable.hpp>

namespace kb::test {

template <class T>
T run_awaitable(asio::awaitable<T> awaitable, int threads = 2) {
  asio::thread_pool pool(threads);
  auto future = asio::co_spawn(pool, std::move(awaitable), asio::use_future);
  T value = future.get();
  pool.join();
  return value;
}

}  // namespace kb::test
