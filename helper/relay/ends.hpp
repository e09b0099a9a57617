// A relayed session and how each of its ends is handled, so that each side sees the end that a
// direct connection would give it: the outbound side's end of stream arrives as an end of stream,
// after every byte; a failure of either connection (a reset, keep-alive's timeout, any error)
// arrives as a reset, after the bytes received before it, as far as the other side takes them.
// The client's end of stream is not passed on and ends nothing.
#pragma once

#include <memory>
#include <system_error>

#include "helper/runtime/io.hpp"

namespace helper {

using SharedConnection = std::shared_ptr<Connection>;

// How a relay ended.
enum class RelayEnd {
  OutboundEnded,   // the outbound side ended its stream, and all it sent went to the client
  OutboundFailed,  // the outbound connection failed
  ClientFailed,    // the client's connection failed
};

// The two directions of a session between a client and the connection opened for it, and the
// steps of its end, in this order: StartUpload, Download, EndOutbound, EndClient. Used on the
// connections' own thread.
class Relay {
 public:
  Relay(SharedConnection client, SharedConnection outbound);

  // Copies from the client to the outbound connection, beside the caller, until the client's
  // stream ends or either connection fails. After the client's end of stream its connection is
  // watched for a failure, which is how keep-alive finds a client that closed for good; one that
  // only shut down its sending side keeps its relay. A client that fails ends the download, on
  // Linux also while the upload waits for the outbound connection to take more.
  // Idle, this is one copy's frame; what its end starts is made only then.
  void StartUpload();

  // Copies from the outbound connection to the client until the relay ends; DownloadEnded, given
  // the copy's result, says how it ended.
  Task<std::error_code> Download();
  RelayEnd DownloadEnded(std::error_code copyError);

  // After the outbound side's end or failure: closed at once. After the client's failure: reset,
  // once what the client sent before it has been passed on and taken, or the outbound side has
  // taken nothing for 5 s, or 30 s have passed.
  Task<void> EndOutbound(RelayEnd end);

  // After the outbound side's end: an end of stream and a lingering close (LingeringEnd). After
  // its failure: reset, once the client has taken what it was sent, within the same bounds.
  // After the client's own failure: closed at once.
  Task<std::error_code> EndClient(RelayEnd end);

  struct State;  // what the upload's end shares with the session

 private:
  std::shared_ptr<State> state_;
};

// The end of a connection whose peer may still be sending: it is shut down for sending, and
// what the peer still sends is read and dropped until the peer ends its side, fails, has sent
// nothing for 5 s, or 30 s after this began (nginx's lingering close). Closing it while bytes
// from the peer lie unread would make the system reset it and throw away what is still queued
// for the peer. The caller then closes it.
Task<std::error_code> LingeringEnd(Connection& conn);

}  // namespace helper
