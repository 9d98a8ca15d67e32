// The command exchange: one framed command per launch, dispatched to its
// handler, answered with one framed reply. The reader thread owns the
// incoming command and the reply; the exchange context may be cancelled from
// any thread (end of the reader, an interrupt, or nobody reading the reply).
#pragma once

#include <chrono>
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/json.h"
#include "host/host.h"
#include "printer/printer.h"
#include "scale/scale.h"

namespace qv::cmd {

// The reply envelope.
struct OutgoingMessage {
  std::string Command;
  std::string Error;
  json::Raw ResponseData;  // unset is written as null
  bool Silent = false;     // not sent at all (never written as JSON)

  static constexpr auto JsonFields() {
    return std::tuple{json::F("command", &OutgoingMessage::Command),
                      json::OmitEmpty("error", &OutgoingMessage::Error),
                      json::F("responseData", &OutgoingMessage::ResponseData)};
  }

  template <class T>
  void SetResponse(const T& value) {
    ResponseData = json::Raw{json::Encode(value)};
  }
};

// The request envelope; requestData is kept as parsed for the handler, which
// may also take large members out of it (hence mutable).
struct IncomingCommand {
  std::string Command;
  mutable json::Tree RequestData;  // not present when the key was absent

  static constexpr auto JsonFields() {
    return std::tuple{json::F("command", &IncomingCommand::Command),
                      json::F("requestData", &IncomingCommand::RequestData)};
  }

  // A document's base64 text (requestData.content, as PrintDocument reads
  // it) is read as the bytes it stands for: the frame reader then holds the
  // document once, at its own size.
  static bool KeptAsBytes(const std::vector<std::string>& keys);

  // Dispatches the command, has the reply filled and posts it to standard output.
  void parseNativeCommand(const Context& ctx, const host::Host& messaging) const;

  void getPrinterTypes(OutgoingMessage& reply) const;
  void getPorts(OutgoingMessage& reply) const;
  void getWeight(const Context& ctx, OutgoingMessage& reply) const;
  void getDebugData(const Context& ctx, OutgoingMessage& reply) const;
  void captureImages(const Context& ctx, OutgoingMessage& reply) const;
  void captureImage(const Context& ctx, OutgoingMessage& reply) const;
  void getPrinters(const Context& ctx, OutgoingMessage& reply, const printer::AsyncInfo& asyncFn) const;
  void printDocument(const Context& ctx, OutgoingMessage& reply) const;
  void sendScaleOrder(scale::Order order, const Context& ctx, OutgoingMessage& reply) const;
  // Watches until `until` (a child of `command`) ends.
  void watchWeight(const Context& command, const Context& until, OutgoingMessage& reply,
                   const scale::WatchSink& sink) const;
};

// How long a command ended early has to stop what it does (a print resets
// its connection, a scale's port is closed) before the process ends
// anyway: well within the 2 s after which the browser kills a host it has
// let go.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// Runs one exchange over standard input and output; returns once the command
// has been answered. An interrupt (SIGINT or SIGTERM), or the reader of
// standard output going away while a command runs, ends the exchange early:
// the command is cancelled, nothing more is posted, and the process ends
// (status 0) once the command has stopped, or after kStopGrace. Standard
// input reaching its end does not end a command that has been read.
void WaitForCommand(const host::Host& messaging);

}  // namespace qv::cmd
