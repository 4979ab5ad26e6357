#include "platform/runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace pellmora::runtime {

namespace {

// Long downloads and blocking HTTP requests each hold a worker while they
// run, so the pool is larger than the number of cores on small machines.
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

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // The task's failure stays inside the task.
  }
}

}  // namespace

void spawn(std::function<void()> task) {
  asio::post(instance().context(), [task = std::move(task)] { run_guarded(task); });
}

void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(instance().context(), delay);
  timer->async_wait([timer, task = std::move(task)](const std::error_code&) { run_guarded(task); });
}

}  // namespace pellmora::runtime
