// The asynchronous run time: one worker thread per logical processor, each running an
// io_context of its own, and the pool of threads for blocking jobs. Made and destroyed on the
// entry thread. Connections are dealt out to the workers in turn and stay on theirs, so a
// connection's completions never hop between threads and no worker wakes another.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "base/result.h"
#include "proxy/forwarder/forwarder.h"
#include "proxy/lookup/blocking_pool.h"

namespace vantor::main {

class Runtime {
 public:
  // Starts `workers` threads (at least one), each running an io_context. The error is the
  // cause's text when an io_context or a thread cannot be created.
  static Result<std::unique_ptr<Runtime>, std::string> make(unsigned workers);

  // Stops every task where it stands: the io_contexts stop, their threads are joined, the
  // blocking pool is shut down (it waits for no job: a lookup blocked in the system's resolver
  // ends on its own, or with the process), and then the tasks are destroyed, which closes their
  // sockets.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's io_context: the accept loops and start-up lookups run there.
  asio::io_context& io() { return *contexts_.front(); }
  proxy::BlockingPool& pool() { return pool_; }
  proxy::Services services();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  Runtime() = default;
  void stop();

  // Declared before the io_contexts so that it outlives the coroutines that await them.
  proxy::BlockingPool pool_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> keep_running_;
  std::vector<std::thread> workers_;
};

}  // namespace vantor::main
