// What becomes of a run of datagrams handed on to one socket: sent in as few calls as the
// socket takes them, in order, and what fails dropped and counted, never kept for later. Pure
// (the send is the caller's function), so that every way a batch can fail is tested without a
// socket.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "platform/datagram_batch.h"

namespace vantor::proxy::udp {

// What one failed send means for the datagrams of the run.
enum class Failure {
  full,      // the send buffer is full: the rest of the run would find it full too
  this_one,  // only that datagram could not go; the others are tried
  all,       // the socket is done for: nothing more goes through it
};

struct RunOutcome {
  std::size_t sent = 0;
  std::size_t sent_bytes = 0;
  std::size_t full = 0;                       // dropped for a full send buffer
  std::size_t failed = 0;                     // dropped for another failure of their own send
  std::size_t abandoned = 0;                  // not tried: the socket failed for good before them
  std::optional<platform::OsError> ended_by;  // the failure that ended the socket, if any
};

// Hands `run` to send(rest), which sends datagrams from the front of `rest` and returns their
// count or the error of the first (platform::send_datagrams' contract), until every datagram
// went or was dropped; judge(error) says what a failure means. A full buffer drops the rest of
// the run at once: trying each datagram again would cost a call per datagram just when the
// machine has the least time for it.
template <class Send, class Judge>
RunOutcome send_run(std::span<const platform::OutgoingDatagram> run, Send&& send, Judge&& judge) {
  RunOutcome out;
  std::size_t i = 0;
  while (i < run.size()) {
    auto went = send(run.subspan(i));
    if (went && *went > 0) {
      std::size_t end = i + (*went < run.size() - i ? *went : run.size() - i);
      for (; i < end; ++i) {
        ++out.sent;
        out.sent_bytes += run[i].size;
      }
      continue;
    }
    // A send that took nothing without a failure would loop for ever: count it as full.
    Failure f = went ? Failure::full : judge(went.error());
    if (f == Failure::full) {
      out.full += run.size() - i;
      return out;
    }
    ++out.failed;
    ++i;
    if (f == Failure::all) {
      out.abandoned = run.size() - i;
      out.ended_by = went.error();
      return out;
    }
  }
  return out;
}

}  // namespace vantor::proxy::udp
