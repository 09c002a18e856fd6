#include "main/runtime.h"

#include <algorithm>
#include <exception>

namespace vantor::main {

Result<std::unique_ptr<Runtime>, std::string> Runtime::make(unsigned workers) {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    unsigned count = std::max(workers, 1U);
    for (unsigned i = 0; i < count; ++i) {
      // Each io_context is run by one thread only, which lets it skip some locking.
      rt->contexts_.push_back(std::make_unique<asio::io_context>(1));
      rt->keep_running_.push_back(asio::make_work_guard(*rt->contexts_.back()));
      proxy::prepare_worker(rt->contexts_.back()->get_executor());
    }
    for (auto& io : rt->contexts_) {
      rt->workers_.emplace_back([io = io.get()] { io->run(); });
    }
    return rt;
  } catch (const std::exception& e) {
    // The partly built run time has already been stopped by its destructor.
    return Err{std::string(e.what())};
  }
}

Runtime::~Runtime() { stop(); }

proxy::Services Runtime::services() {
  proxy::Services s{io().get_executor(), &pool_, {}};
  for (auto& io : contexts_) s.workers.push_back(io->get_executor());
  return s;
}

void Runtime::stop() {
  for (auto& io : contexts_) io->stop();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  pool_.shutdown();
  keep_running_.clear();
  // In order: the first io_context's accept loops hold sockets made for the others, which
  // must still exist when those sockets close.
  for (auto& io : contexts_) io.reset();
  contexts_.clear();
}

}  // namespace vantor::main
