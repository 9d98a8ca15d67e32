#include "cmd/native_command.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <unistd.h>

#include "base/io.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/task.h"
#include "base/wait.h"
#include "camera/camera.h"
#include "camera/jpeg.h"
#include "camera/onvif.h"
#include "host/platform.h"
#include "printer/printer.h"
#include "printer/printer_info.h"
#include "scale/scale.h"

namespace qv::cmd {

namespace {

// Posts the reply. One the browser would refuse for its size is replaced by
// an error reply for the same command that says how large it was. False when
// it could not be written.
bool PostReply(const host::Host& messaging, const OutgoingMessage& reply) {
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
  return !e;
}

// Cancels `ctx` once standard input ends (the browser closed the port);
// anything the page sends meanwhile is read and dropped.
void WatchInputEnd(const Context& ctx) {
  if (Error e = StartTask(
          [ctx] {
            char buf[4096];
            for (;;) {
              auto ready = WaitFd(STDIN_FILENO, Want::kRead, Clock::time_point::max(), ctx);
              if (!ready.ok() || !ready.value) break;
              auto got = io::ReadSome(STDIN_FILENO, buf, sizeof buf);
              if (!got.ok() || got.value == 0) break;
            }
            ctx.Cancel(Error::New("input closed"));
          },
          256 * 1024)) {
    log::Error("Unable to watch standard input. Error: " + e.message());
  }
}

// The HostVersion reply: the program's version, which the Version reply (the
// manifest's content) does not carry.
struct HostVersionReply {
  std::string version;
  static constexpr auto JsonFields() { return std::tuple{json::F("version", &HostVersionReply::version)}; }
};

// Calls `then` once nobody reads standard output any more (the browser let
// go of the host); stops watching when `stop` ends.
void WatchOutputEnd(const Context& stop, std::function<void()> then) {
  if (Error e = StartTask(
          [stop, then = std::move(then)] {
            auto gone = WaitReaderGone(STDOUT_FILENO, stop);
            if (!gone.ok()) {
              log::Error("Unable to watch standard output. Error: " + gone.error.message());
              return;
            }
            if (gone.value) then();
          },
          256 * 1024)) {
    log::Error("Unable to watch standard output. Error: " + e.message());
  }
}

using Handler = void (*)(const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply,
                         const host::Host& messaging);

// What ends a command besides its own course.
enum class Ending {
  // Answered at once by the host itself: nothing to watch.
  kQuick,
  // An interrupt, or nobody reading standard output any more (the browser
  // let go): the command is cut short.
  kCutShort,
  // It lasts while the page holds the port, and ends in order when the
  // page lets go (either of standard input's end and standard output's
  // reader going); an interrupt cuts it short.
  kWithThePage,
};

struct Route {
  std::string_view command;
  Handler handler;
  Ending ending = Ending::kCutShort;
};

// Printer status and job cancelling (defined below with the other handlers).
void getPrinterInfo(const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply);
void cancelJob(const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply);
// The camera search: each camera goes out as its own message through `post`.
void getCameras(const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply,
                const camera::onvif::AsyncFound& post);

// The only place that names the handlers. A command not listed here is
// answered with "Unknown Command".
constexpr Route kRoutes[] = {
    {"ping",
     [](const IncomingCommand&, const Context&, OutgoingMessage& reply, const host::Host&) {
       reply.SetResponse(std::string("pong"));
     },
     Ending::kQuick},
    {"Version",
     [](const IncomingCommand&, const Context&, OutgoingMessage& reply, const host::Host& h) {
       reply.SetResponse(h);
     },
     Ending::kQuick},
    {"HostVersion",
     [](const IncomingCommand&, const Context&, OutgoingMessage& reply, const host::Host& h) {
       reply.SetResponse(HostVersionReply{h.Version});
     },
     Ending::kQuick},
    {"GetPrinterTypes",
     [](const IncomingCommand& in, const Context&, OutgoingMessage& reply, const host::Host&) {
       in.getPrinterTypes(reply);
     },
     Ending::kQuick},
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
    {"CaptureImages",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       in.captureImages(ctx, reply);
     }},
    {"CaptureImage",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       in.captureImage(ctx, reply);
     }},
    {"GetPrinters",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host& h) {
       // Each printer goes out as its own message the moment it is found.
       in.getPrinters(ctx, reply, [&in, &h, &ctx](printer::Info info) {
         if (ctx.Done()) return;  // the exchange has ended: nothing more goes out
         OutgoingMessage message;
         message.Command = in.Command;
         message.SetResponse(info);
         PostReply(h, message);
       });
     }},
    {"GetCameras",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host& h) {
       // Each camera goes out as its own message the moment it has been asked.
       getCameras(in, ctx, reply, [&in, &h, &ctx](camera::onvif::Found found) {
         if (ctx.Done()) return;  // the exchange has ended: nothing more goes out
         OutgoingMessage message;
         message.Command = in.Command;
         message.SetResponse(found);
         PostReply(h, message);
       });
     }},
    {"PrintDocument",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       in.printDocument(ctx, reply);
     }},
    {"GetPrinterInfo",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       getPrinterInfo(in, ctx, reply);
     }},
    {"CancelJob",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       cancelJob(in, ctx, reply);
     }},
    {"ZeroScale",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       in.sendScaleOrder(scale::Order::kZero, ctx, reply);
     }},
    {"TareScale",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       in.sendScaleOrder(scale::Order::kTare, ctx, reply);
     }},
    {"ClearTare",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host&) {
       in.sendScaleOrder(scale::Order::kClearTare, ctx, reply);
     }},
    {"WatchWeight",
     [](const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply, const host::Host& h) {
       // Each reading goes out as its own message; the watch lasts while the
       // page holds the port: until standard input closes, or nobody reads
       // standard output any more.
       const Context watching = Context::WithCancel(ctx);
       WatchInputEnd(watching);
       WatchOutputEnd(watching, [watching] { watching.Cancel(Error::New("output closed")); });
       in.watchWeight(ctx, watching, reply, [&in, &h, &ctx](const scale::WatchMessage& m) {
         if (ctx.Done()) return false;
         OutgoingMessage message;
         message.Command = in.Command;
         message.SetResponse(m);
         return PostReply(h, message);
       });
     },
     Ending::kWithThePage},
};

// The common shape of a device handler: decode the request record, call the
// subsystem, and put its error and its record (either, both or neither) into
// the reply.
template <class Request, class Call>
void Handle(const IncomingCommand& in, OutgoingMessage& reply, std::string_view decode_msg,
            std::string_view call_msg, Call call) {
  Request request;
  if (qv::Error e = json::DecodeTree(in.RequestData, request)) {
    reply.Error = e.message();
    log::Error(std::string(decode_msg) + e.message());
    return;
  }
  decltype(call(request)) result;
  try {
    result = call(request);
  } catch (const std::exception& e) {
    // Memory running out inside a subsystem fails this command, not the host.
    result.error = qv::Error::New(std::string("command failed: ") + e.what());
  }
  if (!result.ok()) {
    reply.Error = result.error.message();
    log::Error(std::string(call_msg) + result.error.message());
  }
  if (result.value) reply.SetResponse(*result.value);
}

// Makes a CaptureImages reply fit in one message: while it is too large, every
// image over an equal share of the room left is re-encoded under that share
// (smaller each round). An image that cannot be made that small is dropped
// and its element marked failed; every camera keeps its element.
void fitImages(std::vector<camera::CaptureImagesResult>& results, std::size_t envelope) {
  std::size_t share = 0;
  for (int round = 0; round < 8; ++round) {
    const std::size_t size = envelope + json::Encode(results).size();
    if (size <= host::kMaxMessageSize) return;
    std::size_t images = 0, imageText = 0;
    for (const auto& r : results) {
      if (r.ImageData.data.empty()) continue;
      ++images;
      imageText += (r.ImageData.data.size() + 2) / 3 * 4;
    }
    const std::size_t fixed = size - imageText;
    if (images == 0 || fixed >= host::kMaxMessageSize) return;  // the framing's guard answers
    const std::size_t room = (host::kMaxMessageSize - fixed) / 4 * 3;
    share = share == 0 ? room / images : share / 10 * 9;
    for (auto& r : results) {
      const std::size_t before = r.ImageData.data.size();
      if (before <= share) continue;
      auto smaller = camera::compressUnder(r.ImageData.data, share);
      if (smaller.ok()) {
        r.ImageData.data = std::move(smaller.value);
        log::Warn("Reply over " + std::to_string(host::kMaxMessageSize) +
                  " bytes: image from camera " + r.CameraName + " re-encoded from " +
                  std::to_string(before) + " to " + std::to_string(r.ImageData.data.size()) +
                  " bytes");
      } else {
        r.ImageData.data.clear();
        r.HasError = true;
        log::Error("Reply over " + std::to_string(host::kMaxMessageSize) +
                   " bytes: image from camera " + r.CameraName + " left out: " +
                   smaller.error.message());
      }
    }
  }
}

void getPrinterInfo(const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply) {
  Handle<printer::InfoRequest>(in, reply, "Unable to unmarshall printer info request. Error: ",
                               "Unable to get printer info. Error: ",
                               [&](const printer::InfoRequest& r) { return printer::GetPrinterInfo(r, ctx); });
}

void cancelJob(const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply) {
  Handle<printer::CancelRequest>(in, reply, "Unable to unmarshall cancel job request. Error: ",
                                 "Unable to cancel job. Error: ",
                                 [&](const printer::CancelRequest& r) { return printer::CancelJob(r, ctx); });
}

void getCameras(const IncomingCommand& in, const Context& ctx, OutgoingMessage& reply,
                const camera::onvif::AsyncFound& post) {
  Handle<camera::onvif::FindRequest>(in, reply, "Unable to unmarshall cameras list request. Error: ",
                                     "Unable to get cameras. Error: ", [&](const camera::onvif::FindRequest& r) {
                                       // The final reply carries no record, as for printers.
                                       return Result<std::optional<int>>{std::nullopt,
                                                                         camera::onvif::GetCameras(r, ctx, post)};
                                     });
}


// How one exchange ends. The reader task ends it by finishing its command;
// an interrupt (SIGINT, SIGTERM) or the end of the reader of standard
// output (the browser letting go of the host) ends it early: then the
// command in progress is cancelled and has kStopGrace to stop (a print
// resets its connection, a scale's port is closed), nothing more is posted,
// and the process ends with status 0. Shared by the tasks of the exchange,
// which may outlive the main flow: never destroyed.
struct Exchange {
  // Handed to the command; cancelled when the exchange ends early, or once
  // the reader task is done.
  Context ctx = Context::WithCancel(Context::Background());
  // Cancelled once the reader task is done (its reply posted, or left out).
  Context finished = Context::WithCancel(Context::Background());
  std::mutex mu;
  bool running = false;  // a command has been read and is being carried out
  bool early = false;    // ended early: the first way to end it wins

  // Called by the reader before it carries out a command: false when the
  // exchange has already ended early, and the command is not to run.
  bool Start() {
    std::lock_guard lock(mu);
    running = !early;
    return running;
  }

  // Ends the exchange early with `cause` and ends the process; returns only
  // when another way has ended it first.
  void EndEarly(const Error& cause) {
    bool wasRunning = false;
    {
      std::lock_guard lock(mu);
      if (early) return;
      early = true;
      wasRunning = running;
    }
    if (wasRunning) log::Warn("Command ended early: " + cause.message());
    ctx.Cancel(cause);
    if (wasRunning) finished.Wait(kStopGrace);
    log::Close();
    host::ExitProcess(0);
  }
};

Ending EndingOf(std::string_view command) {
  for (const auto& r : kRoutes) {
    if (r.command == command) return r.ending;
  }
  return Ending::kQuick;  // unknown: answered at once
}

void ReaderTask(Exchange& x, const host::Host& messaging) {
  // Whatever way the reader ends, the exchange ends with it.
  struct CancelOnExit {
    Exchange& x;
    ~CancelOnExit() {
      x.ctx.Cancel();
      x.finished.Cancel();
    }
  } guard{x};

  IncomingCommand in;
  if (Error e = messaging.OnMessage(STDIN_FILENO, in)) {
    if (e.Is(ErrorKind::kEndOfInput)) return;  // input closed before a command: no reply
    log::Error("Messaging.OnMessage error: " + e.message());
  }
  if (!x.Start()) return;
  // Standard input at its end says nothing (a frame piped from a file ends
  // it too); standard output without a reader means nobody waits for the
  // outcome any more.
  if (EndingOf(in.Command) == Ending::kCutShort) {
    WatchOutputEnd(x.finished, [&x] { x.EndEarly(Error::New("cancelled: standard output closed")); });
  }
  in.parseNativeCommand(x.ctx, messaging);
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
  // An exchange ended early (an interrupt, nobody reading) sends nothing more.
  if (!reply.Silent && !ctx.Done()) PostReply(messaging, reply);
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

void IncomingCommand::sendScaleOrder(scale::Order order, const Context& ctx, OutgoingMessage& reply) const {
  Handle<scale::Config>(*this, reply, "Unable to unmarshall scale config. Error: ",
                        "Unable to command the scale. Error: ", [&](scale::Config& c) {
                          if (qv::Error e = c.SendOrder(order, ctx)) {
                            return Result<std::optional<scale::DoneMessage>>{std::nullopt, e};
                          }
                          return Result<std::optional<scale::DoneMessage>>{scale::DoneMessage{}, qv::Error()};
                        });
}

void IncomingCommand::watchWeight(const Context& command, const Context& until, OutgoingMessage& reply,
                                  const scale::WatchSink& sink) const {
  Handle<scale::Config>(*this, reply, "Unable to unmarshall scale config. Error: ",
                        "Watching the scale ended. Error: ", [&](scale::Config& c) {
                          return Result<std::optional<int>>{std::nullopt, c.WatchWeight(command, until, sink)};
                        });
  // A watch that the page ended has no one to tell.
  if (reply.Error.empty()) reply.Silent = true;
}

// Images, their encodings and the replies that carry them are the large
// blocks of a capture.
constexpr std::size_t kCaptureHeap = std::size_t{64} << 20;

void IncomingCommand::captureImages(const Context& ctx, OutgoingMessage& reply) const {
  memory::HeapOnLargePages(kCaptureHeap);
  // The room the envelope takes around the list.
  OutgoingMessage bare{reply.Command, "", json::Raw{"0"}};
  const std::size_t envelope = json::Encode(bare).size() - 1;
  Handle<scale::Config>(
      *this, reply, "unmarshalling scale config: ", "", [&](const scale::Config& c) {
        using Results = std::vector<camera::CaptureImagesResult>;
        if (c.Cameras.empty()) {
          return Result<std::optional<Results>>{std::nullopt, qv::Error::New("no cameras configured")};
        }
        // Images that are re-encoded anyway are made small enough at once
        // for all of them to fit in one message, where that is under 200 KB.
        Results bare(c.Cameras.size());
        for (std::size_t i = 0; i < bare.size(); ++i) bare[i].CameraName = c.Cameras[i].Name;
        const std::size_t fixed = envelope + json::Encode(bare).size();
        const std::size_t share =
            fixed < host::kMaxMessageSize ? (host::kMaxMessageSize - fixed) / bare.size() / 4 * 3 : 0;
        Results results = camera::CaptureImages(c.Cameras, ctx, std::max<std::size_t>(share, 1));
        fitImages(results, envelope);
        return Result<std::optional<Results>>{std::move(results), qv::Error()};
      });
}

void IncomingCommand::captureImage(const Context& ctx, OutgoingMessage& reply) const {
  memory::HeapOnLargePages(kCaptureHeap);
  Handle<camera::Camera>(*this, reply, "", "", [&](const camera::Camera& c) {
    auto r = c.CaptureImage(ctx);
    if (!r.ok()) return Result<std::optional<camera::ImageMessage>>{std::nullopt, r.error};
    return Result<std::optional<camera::ImageMessage>>{std::move(r.value), qv::Error()};
  });
}

void IncomingCommand::getPrinters(const Context& ctx, OutgoingMessage& reply,
                                  const printer::AsyncInfo& asyncFn) const {
  Handle<printer::ListRequest>(*this, reply, "Unable to unmarshall printers list request. Error: ",
                               "Unable to get printers. Error: ", [&](const printer::ListRequest& r) {
                                 // The final reply carries no record, found or not.
                                 return Result<std::optional<int>>{std::nullopt,
                                                                   printer::GetPrinters(r, ctx, asyncFn)};
                               });
}

bool IncomingCommand::KeptAsBytes(const std::vector<std::string>& keys) {
  return keys.size() == 2 &&
         json::MemberFor<IncomingCommand>(keys[0]) == json::MemberFor<IncomingCommand>("requestData") &&
         json::MemberFor<printer::Document>(keys[1]) == json::MemberFor<printer::Document>("content");
}

void IncomingCommand::printDocument(const Context& ctx, OutgoingMessage& reply) const {
  // The document is most of the frame: it is moved out of the kept request
  // rather than copied into the record, as base64 text or as the bytes the
  // reader kept of it.
  std::optional<std::string> content;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (RequestData.value.is_object()) {
    const int index = json::MemberFor<printer::Document>("content");
    for (auto& [key, val] : RequestData.value.items()) {
      if (json::MemberFor<printer::Document>(key) != index) continue;
      // A later key wins, as in decoding.
      if (val.is_string()) {
        content = std::move(val.get_ref<std::string&>());
        bytes.reset();
      } else if (val.is_binary()) {
        bytes = std::move(static_cast<std::vector<std::uint8_t>&>(val.get_binary()));
        content.reset();
      } else {
        continue;
      }
      val = std::string();
    }
  }
  Handle<printer::Document>(*this, reply, "Unable to unmarshall print document request. Error: ",
                            "Unable to print document. Error: ", [&](printer::Document& d) {
                              if (content) d.Content = std::move(*content);
                              if (bytes) d.ContentBytes = std::move(*bytes);
                              return d.PrintDocument(ctx);
                            });
}

void WaitForCommand(const host::Host& messaging) {
  // Never destroyed: its tasks may still run while the process ends.
  Exchange& x = *new Exchange;
  // Blocked here, on the main flow, so that every thread started below
  // inherits the mask and only the watcher takes the signals.
  signals::BlockInterrupt();
  // The watcher needs little stack. An interrupt ends the exchange; the
  // process ends once the command has stopped, or after kStopGrace.
  if (Error e = StartTask(
          [&x] {
            // Idle until an interrupt, it prepares meanwhile what the
            // command's log line needs.
            log::Prepare();
            const signals::Interrupt i = signals::AwaitInterrupt();
            x.EndEarly(Error::New(signals::CauseText(i)));
          },
          256 * 1024)) {
    log::Error("Unable to watch for interrupts. Error: " + e.message());
  }
  // The reader parses and writes JSON nested as deep as it accepts: it runs
  // on the main flow where that stack can grow large enough, which spares a
  // launch the start of a thread and the hand-over back to the main flow.
  if (host::GrowMainStack(kTaskStackSize)) {
    RunAsTask([&] { ReaderTask(x, messaging); });
    return;
  }
  if (Error e = StartTask([&x, &messaging] { ReaderTask(x, messaging); })) {
    log::Error("Unable to start the command reader. Error: " + e.message());
    return;
  }
  x.finished.Wait();
}

}  // namespace qv::cmd
