// The portable copy of one connection, for systems without the relay engine (Windows, and
// Linux where the engine cannot be made): both directions driven by Asio's completions. A
// direction waits for its source holding no buffer (on Windows Asio's wait for reading is a
// zero-byte overlapped receive, which commits no memory to the socket), reads what has come
// into the thread's scratch chunk and writes it on at once; only bytes that the destination
// does not take then are kept, in a lent chunk (buffers.h), until their write completes.
// An idle connection holds no buffer, no coroutine of its own and one pending wait per socket.
#pragma once

#include <asio/awaitable.hpp>
#include <system_error>

#include "base/result.h"
#include "proxy/limits/copy_limits.h"
#include "proxy/meter.h"
#include "proxy/socket.h"

namespace vantor::proxy {

// Copies as copy_both() does, on the calling coroutine's executor, which must be a strand or
// run by one thread only. Both sockets must stay open until it completes; on the first error
// it closes both, with a reset. Should the executor go away first, the copy ends where it
// stands and the calling coroutine is destroyed unresumed. `limits` as for copy_both(): the
// time-outs are kept by the io_context's sweep (sweep.h). Bytes are added to `meter`,
// when given, as they are written.
asio::awaitable<Result<CopyCounts, std::error_code>> portable_copy(Socket& downstream,
                                                                   Socket& upstream,
                                                                   const CopyLimits& limits = {},
                                                                   EntryMeter* meter = nullptr);

}  // namespace vantor::proxy
