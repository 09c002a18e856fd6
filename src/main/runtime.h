// The asynchronous run time: one io_context run by one worker thread per logical processor,
// and the pool of threads for blocking jobs. Made and destroyed on the entry thread.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/result.h"
#include "proxy/blocking_pool.h"
#include "proxy/tcp.h"

namespace vantor::main {

class Runtime {
 public:
  // Starts `workers` threads (at least one) running the io_context. The error is the cause's
  // text when the io_context or a thread cannot be created.
  static Result<std::unique_ptr<Runtime>, std::string> make(unsigned workers);

  // Stops every task where it stands: the io_context stops, its threads are joined, the
  // blocking pool is shut down, and then the tasks are destroyed, which closes their sockets.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  proxy::BlockingPool& pool() { return pool_; }
  proxy::Services services() { return {io_.get_executor(), &pool_}; }

 private:
  Runtime() = default;
  void stop();

  // Declared before the io_context so that it outlives the coroutines that await it.
  proxy::BlockingPool pool_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_{io_.get_executor()};
  std::vector<std::thread> workers_;
};

}  // namespace vantor::main
