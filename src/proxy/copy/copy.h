// Where a connection's bytes go: every choice between the ways they can move is made here.
//
//   way                 who accepted     who connects     who copies       chosen when
//   ------------------  ---------------  ---------------  ---------------  ------------------------
//   engine, whole       the engine       the engine       the engine       no PROXY header either
//                                                                          way; no upstream after
//                                                                          the first needs a
//                                                                          lookup; no connect time
//                                                                          limit
//   engine connects     the engine or    the engine,      the engine       no PROXY header sent;
//                       the run time     upstream by                       a worker with an engine
//                                        upstream
//   engine takes over   the run time     the run time     the engine       a PROXY header sent, a
//                                        (it writes the                    worker with an engine
//                                        header)
//   portable            the run time     the run time     Asio, portable/  no engine: Windows, a
//                                                                          strand, a poller that
//                                                                          could not be made
//
// Where an engine copies, bulk transfers go through a kernel pipe per direction unless the
// system has none or CopyPath::no_pipes says otherwise; CopyPath::buffers takes the portable
// way everywhere. A client that the engine accepted is handed over to the run time, as one of
// its sockets, when a header is to be sent or read from a balancer first; its way is then
// chosen again as for a client the run time accepted.
#pragma once

#include <asio/awaitable.hpp>
#include <system_error>

#include "base/result.h"
#include "proxy/engine/engine.h"
#include "proxy/limits/copy_limits.h"
#include "proxy/meter.h"
#include "proxy/socket.h"

namespace vantor::proxy {

// The way of one connection, before its upstream is connected.
enum class Way {
  engine_whole,     // engine_relay(): the connects and the copy are one operation of the engine
  engine_connects,  // engine_connect_upstream(), then engine_copy()
  run_time,         // connect_upstream() through Asio, the header if any, then copy_both()
  to_run_time,      // a client the engine accepted, handed over to the run time first
};

// For a client the run time accepted on `downstream`, on a thread whose engine is `engine`
// (none: it has none). The engine connects only where no PROXY header is sent: its own connect
// hands over a socket that Asio cannot write the header to. The downstream is made
// non-blocking, as the engine needs it, when the engine is to have it.
Way way_for(Socket& downstream, RelayEngine* engine, bool header_sent);

// For a client the engine accepted: with a header to send, or one to read from a balancer
// first, it goes to the run time; otherwise the engine connects, all in one operation where
// the upstreams are tried at once.
Way way_for_accepted(bool header_sent, bool header_received, bool upstreams_at_once);

// How copy_both() moves bytes. `best`: on the thread's relay engine where the system has one
// (engine.h), with short exchanges through one buffer per thread and bulk transfers through a
// kernel pipe per direction; elsewhere as `buffers`. `no_pipes`: like `best` without the
// pipes. `buffers`: the portable path (portable/copy.h), which borrows a buffer only while a
// write waits for its destination.
enum class CopyPath { best, no_pipes, buffers };

// Copies `downstream` to `upstream` and back until both have ended their streams or one side
// fails. Each end of stream is passed on as a half-close. On the first error both sockets are
// closed with a reset, so that neither peer takes a failed stream for a whole one, after what
// was already read from the failing side has gone on as far as the other side takes it at
// once; that error is the result. Either path holds at most kRelayChunk bytes per
// direction in the program's memory (and at most kPipeChunk in a direction's kernel pipe), and
// writes all it has read before it reads again. `limits`: keep-alive on both sockets, and
// time-outs that end the copy as a failure would, but with both sockets closed in order and
// the counts as they stood, `expired` saying which. Bytes are added to `meter`, when given, as
// they are written.
asio::awaitable<Result<CopyCounts, std::error_code>> copy_both(Socket& downstream, Socket& upstream,
                                                               CopyPath path = CopyPath::best,
                                                               CopyLimits limits = {},
                                                               EntryMeter* meter = nullptr);

}  // namespace vantor::proxy
