/*
 * Recovers the type of an exception that ended a task by rethrowing it, so that the logged line
 * can carry its text where there is one.
 */
#include "proxy/spawn.h"

#include <stdexcept>

namespace vantor::proxy {

// `e` must not be null, since rethrowing a null pointer is undefined; `spawn` tests it first.
void log_escaped_exception(std::exception_ptr e, const logging::Span& span) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logging::log(logging::Level::Error, "vantor::proxy", span, "Task ended by an exception: {}",
                 ex.what());
  } catch (...) {
    logging::log(logging::Level::Error, "vantor::proxy", span,
                 "Task ended by an exception of unknown type");
  }
}

}  // namespace vantor::proxy
