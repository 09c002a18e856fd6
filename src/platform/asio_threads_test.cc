// The standard library's threading headers come first here, Asio's after them, the other way
// round from asio_threads_probe.cc. Every file must see the same Asio types whatever it
// includes first: Asio's inline functions are shared by all of them, so one file could start
// a thread of one kind that another joins as a thread of the other kind.
// clang-format off
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>

#include <asio/detail/event.hpp>
#include <asio/detail/mutex.hpp>
#include <asio/detail/static_mutex.hpp>
#include <asio/detail/thread.hpp>
#include <asio/detail/tss_ptr.hpp>
// clang-format on
#include <gtest/gtest.h>

namespace vantor::platform::testing {

std::string asio_threads_with_asio_first();

namespace {

TEST(AsioThreads, AreTheSameWhicheverHeadersComeFirst) {
  std::string here = std::string(typeid(asio::detail::thread).name()) + " " +
                     typeid(asio::detail::mutex).name() + " " +
                     typeid(asio::detail::static_mutex).name() + " " +
                     typeid(asio::detail::event).name() + " " +
                     typeid(asio::detail::tss_ptr<int>).name();
  EXPECT_EQ(asio_threads_with_asio_first(), here);
}

}  // namespace
}  // namespace vantor::platform::testing
