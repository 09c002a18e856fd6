// Datagrams sent a batch at a time: the datagrams that one receive brought, handed on to one
// socket in as few system calls as the system allows. Implemented in posix/ (one sendmmsg call
// for the batch) and windows/ (one call each); safe from any thread, one socket being used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <span>

#include "base/result.h"
#include "platform/datagram.h"

namespace vantor::platform {

// One datagram of a batch to send. The pointers are the caller's and need only last the call.
struct OutgoingDatagram {
  const char* data = nullptr;
  std::size_t size = 0;
  const void* to = nullptr;  // the peer, the system's own form; none on a connected socket
  std::size_t to_length = 0;
  const DatagramDestination* from = nullptr;  // the local address to leave from, if any
};

// Sends datagrams from the front of `batch` from the non-blocking socket `s`, each as one
// datagram, in order, as many as the socket takes in one go: their count, at least one unless
// `batch` is empty. Fails with the first datagram's error when not even that one went (a full
// send buffer fails with an error that would_block() or out_of_resources() accepts); the
// datagrams after one that failed are not tried, so a caller sends them again after deciding
// about the failed one. Nothing is queued.
Result<std::size_t, OsError> send_datagrams(NativeSocket s,
                                            std::span<const OutgoingDatagram> batch);

}  // namespace vantor::platform
