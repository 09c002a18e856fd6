#include "proxy/copy/copy.h"

#include <asio/this_coro.hpp>

#include "proxy/portable/copy.h"

namespace vantor::proxy {
namespace {

// The socket non-blocking, as the engine needs it; false when that is refused, and then the
// socket is left as it is. Asio's own operations may have made it so already.
bool make_non_blocking(Socket& s) {
  if (s.native_non_blocking()) return true;
  std::error_code ec;
  s.native_non_blocking(true, ec);
  return !ec;
}

}  // namespace

Way way_for(Socket& downstream, RelayEngine* engine, bool header_sent) {
  if (engine && !header_sent && make_non_blocking(downstream)) return Way::engine_connects;
  return Way::run_time;
}

Way way_for_accepted(bool header_sent, bool header_received, bool upstreams_at_once) {
  if (header_sent || header_received) return Way::to_run_time;
  return upstreams_at_once ? Way::engine_whole : Way::engine_connects;
}

asio::awaitable<Result<CopyCounts, std::error_code>> copy_both(Socket& downstream, Socket& upstream,
                                                               CopyPath path, CopyLimits limits,
                                                               EntryMeter* meter) {
  if (path != CopyPath::buffers) {
    auto ex = co_await asio::this_coro::executor;
    RelayEngine* engine = relay_engine(ex);
    if (engine && make_non_blocking(downstream) && make_non_blocking(upstream)) {
      co_return co_await engine_copy(*engine, downstream, upstream, path == CopyPath::best, limits,
                                     meter);
    }
  }
  keep_urgent_inline(downstream);
  keep_urgent_inline(upstream);
  co_return co_await portable_copy(downstream, upstream, limits, meter);
}

}  // namespace vantor::proxy
