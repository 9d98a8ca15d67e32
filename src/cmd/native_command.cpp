#include "cmd/native_command.h"

#include <string_view>
#include <unistd.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/task.h"
#include "printer/printer.h"
#include "scale/scale.h"

namespace qv::cmd {

namespace {

using Handler = void (*)(const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply,
                         const host::Host& messaging);

struct Route {
  std::string_view command;
  Handler handler;
};

// The only place that names the handlers. A command not listed here is
// answered with "Unknown Command".
constexpr Route kRoutes[] = {
    {"ping",
     [](const IncomingCommand&, const Context&, OutgoingMessage& reply, const host::Host&) {
       reply.SetResponse(std::string("pong"));
     }},
    {"Version",
     [](const IncomingCommand&, const Context&, OutgoingMessage& reply, const host::Host& h) {
       reply.SetResponse(h);
     }},
    {"GetPrinterTypes",
     [](const IncomingCommand& in, const Context&, OutgoingMessage& reply, const host::Host&) {
       in.getPrinterTypes(reply);
     }},
    {"GetPorts",
     [](const IncomingCommand& in, const Context&, OutgoingMessage& reply, const host::Host&) {
       in.getPorts(reply);
     }},
    {"GetWeight",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       in.getWeight(ctx, reply);
     }},
    {"GetDebugData",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       in.getDebugData(ctx, reply);
     }},
};

// The common shape of a device handler: decode the request record, call the
// subsystem, and put its error and its record (either, both or neither) into
// the reply.
template <class Request, class Call>
void Handle(const IncomingCommand& in, OutgoingMessage& reply, std::string_view decode_msg,
            std::string_view call_msg, Call call) {
  Request request;
  if (qv::Error e = json::DecodeText(in.RequestData.text, request)) {
    reply.Error = e.message();
    log::Error(std::string(decode_msg) + e.message());
    return;
  }
  auto result = call(request);
  if (!result.ok()) {
    reply.Error = result.error.message();
    log::Error(std::string(call_msg) + result.error.message());
  }
  if (result.value) reply.SetResponse(*result.value);
}

// Posts the reply. One the browser would refuse for its size is replaced by
// an error reply for the same command that says how large it was.
void PostReply(const host::Host& messaging, const OutgoingMessage& reply) {
  const std::string body = json::Encode(reply);
  qv::Error e = messaging.PostFrame(STDOUT_FILENO, body);
  if (e.Is(ErrorKind::kTooLarge)) {
    log::Error("Messaging.PostMessage error: " + e.message());
    OutgoingMessage refused;
    refused.Command = CutText(reply.Command, 256);
    refused.Error = "reply too large: " + std::to_string(body.size()) + " bytes (at most " +
                    std::to_string(host::kMaxMessageSize) + ")";
    e = messaging.PostMessage(STDOUT_FILENO, refused);
  }
  if (e) log::Error("Messaging.PostMessage error: " + e.message());
}

void ReaderTask(Context ctx, const host::Host& messaging) {
  // Whatever way the reader ends, the exchange ends with it.
  struct CancelOnExit {
    Context ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } guard{ctx};

  IncomingCommand in;
  if (Error e = messaging.OnMessage(STDIN_FILENO, in)) {
    if (e.Is(ErrorKind::kEndOfInput)) return;  // input closed before a command: no reply
    log::Error("Messaging.OnMessage error: " + e.message());
  }
  in.parseNativeCommand(ctx, messaging);
}

}  // namespace

void IncomingCommand::parseNativeCommand(const Context& ctx, const host::Host& messaging) const {
  log::Info("Parsing Command", {{"command", Command}});
  OutgoingMessage reply;
  reply.Command = Command;
  bool routed = false;
  for (const auto& r : kRoutes) {
    if (r.command == Command) {
      r.handler(*this, ctx, reply, messaging);
      routed = true;
      break;
    }
  }
  if (!routed) reply.Error = "Unknown Command";
  PostReply(messaging, reply);
}

void IncomingCommand::getPrinterTypes(OutgoingMessage& reply) const {
  reply.SetResponse(printer::TypeResponse{printer::GetPrinterTypes()});
}

void IncomingCommand::getPorts(OutgoingMessage& reply) const {
  Handle<scale::PortListRequest>(
      *this, reply, "Unable to unmarshall port list request. Error: ",
      "Unable to get ports. Error: ", [](const scale::PortListRequest& r) { return r.GetPorts(); });
}

void IncomingCommand::getWeight(const Context& ctx, OutgoingMessage& reply) const {
  Handle<scale::Config>(*this, reply, "Unable to unmarshall scale config. Error: ",
                        "Unable to get scale weight. Error: ",
                        [&](scale::Config& c) { return c.GetWeight(ctx); });
}

void IncomingCommand::getDebugData(const Context& ctx, OutgoingMessage& reply) const {
  Handle<scale::Config>(*this, reply, "Unable to unmarshall scale config. Error: ",
                        "Unable to get scale debug data. Error: ",
                        [&](scale::Config& c) { return c.GetDebugData(ctx); });
}

void WaitForCommand(const host::Host& messaging) {
  const Context ctx = Context::WithCancel(Context::Background());
  // Blocked here, on the main flow, so that every thread started below
  // inherits the mask and only the watcher takes the signal.
  signals::BlockInterrupt();
  // The watcher needs little stack; the reader parses and writes JSON.
  if (Error e = StartTask(
          [ctx] {
            signals::AwaitInterrupt();
            ctx.Cancel(Error::New("cancelled by user interrupt"));
          },
          256 * 1024)) {
    log::Error("Unable to watch for interrupts. Error: " + e.message());
  }
  if (Error e = StartTask([ctx, &messaging] { ReaderTask(ctx, messaging); })) {
    log::Error("Unable to start the command reader. Error: " + e.message());
    return;
  }
  ctx.Wait();
}

}  // namespace qv::cmd
