#include "cmd/native_command.h"

#include <string_view>
#include <thread>
#include <unistd.h>

#include "base/log.h"
#include "base/signals.h"
#include "printer/printer.h"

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
};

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
  if (qv::Error e = messaging.PostMessage(STDOUT_FILENO, reply)) {
    log::Error("Messaging.PostMessage error: " + e.message());
  }
}

void IncomingCommand::getPrinterTypes(OutgoingMessage& reply) const {
  reply.SetResponse(printer::TypeResponse{printer::GetPrinterTypes()});
}

void WaitForCommand(const host::Host& messaging) {
  const Context ctx = Context::WithCancel(Context::Background());
  // Blocked here, on the main flow, so that every thread started below
  // inherits the mask and only the watcher takes the signal.
  signals::BlockInterrupt();
  std::thread([ctx] {
    signals::AwaitInterrupt();
    ctx.Cancel(Error::New("cancelled by user interrupt"));
  }).detach();
  std::thread(ReaderTask, ctx, std::cref(messaging)).detach();
  ctx.Wait();
}

}  // namespace qv::cmd
