// Asio's headers come first here, before any of the standard library's: the order that
// asio_threads_test.cc, which reads the standard library's threading headers first, is held
// against.
#include <asio/detail/event.hpp>
#include <asio/detail/mutex.hpp>
#include <asio/detail/static_mutex.hpp>
#include <asio/detail/thread.hpp>
#include <asio/detail/tss_ptr.hpp>
#include <string>
#include <typeinfo>

namespace vantor::platform::testing {

std::string asio_threads_with_asio_first() {
  return std::string(typeid(asio::detail::thread).name()) + " " +
         typeid(asio::detail::mutex).name() + " " + typeid(asio::detail::static_mutex).name() +
         " " + typeid(asio::detail::event).name() + " " +
         typeid(asio::detail::tss_ptr<int>).name();
}

}  // namespace vantor::platform::testing
