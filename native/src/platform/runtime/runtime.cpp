#include "platform/runtime/runtime.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace pellmora::runtime {

namespace {

// Waiting holds no worker, but the install's file work (checksum, unpacking)
// does for its whole length, so small machines still get a few spare ones.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(context_)) {
    const unsigned count = std::max(8u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      std::thread([this] { context_.run(); }).detach();
    }
  }

  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

Runtime& instance() {
  // Never destroyed: detached tasks may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

void spawn(std::move_only_function<void()> task) {
  asio::post(instance().context(), [task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
      // The task's failure stays inside the task.
    }
  });
}

void spawn(Task<void> task) {
  asio::co_spawn(instance().context(), std::move(task), [](std::exception_ptr) {
    // As above: an escaping exception ends this coroutine only.
  });
}

Task<void> sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace pellmora::runtime
