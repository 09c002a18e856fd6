#include "main/runtime.h"

#include <algorithm>
#include <exception>

namespace vantor::main {

Result<std::unique_ptr<Runtime>, std::string> Runtime::make(unsigned workers) {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    for (unsigned i = 0; i < std::max(workers, 1U); ++i) {
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
    }
    return rt;
  } catch (const std::exception& e) {
    // The partly built run time has already been stopped by its destructor.
    return Err{std::string(e.what())};
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  io_.stop();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  pool_.shutdown();
}

}  // namespace vantor::main
