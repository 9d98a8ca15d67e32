// The entry point: completes the host identity, opens the log, and runs either
// a terminal command or the native-messaging exchange.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/signals.h"
#include "base/task.h"
#include "cmd/native_command.h"
#include "host/host.h"
#include "host/log_file.h"
#include "printer/printer.h"

namespace qv {

// The built-in test page: a one-page PDF as base64 text (assets/test-page.pdf).
extern const char kTestDocument[];

// The test label for raw printers: ZPL (label printers take it on port 9100),
// one line of text and a Code 128 bar code.
constexpr std::string_view kTestLabel =
    "^XA\n^CF0,40\n^FO40,40^FDQuorvane test label^FS\n^FO40,100^BY2^BCN,80,Y,N,N^FD0123456789^FS\n^XZ\n";

namespace {

constexpr char kHelp[] =
    "Command line utility for Kestrane Quorvane. Allows connection a browser with the Kestrane "
    "Quorvane extension to interact with locally connected hardware & printers.\n"
    "\n"
    "Usage:\n"
    "\n"
    "\tquorvane <command> [arguments]\n"
    "\n"
    "The commands are:\n"
    "\n"
    "\t-v        \t\t\t\tDisplay the current quorvane application version\n"
    "\t-i        \t\t\t\tRegister this program with Chrome Extensions\n"
    "\t-u      \t\t\t\tUnregister this program with Chrome Extensions\n"
    "\t-lp [type]  \t\t\tManually list all printers, specify the connection type (i.e. IPP, "
    "WINDOWS) \n"
    "\t-tp [type] [addr/name]  Manually send test PDF to specified printer, specify the connection "
    "type and printer name or address\n"
    "\t-h        \t\t\t\tDisplay this help message\n"
    "\n";

Error HelpShown() { return Error::New("help shown", ErrorKind::kHelpShown); }

void usage() { (void)io::WriteAll(STDOUT_FILENO, kHelp); }

void Print(std::string_view text) { (void)io::WriteAll(STDOUT_FILENO, text); }

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Set once the user has interrupted a printer test (SIGINT or SIGTERM): the
// test then ends quietly, also when its work notices the interrupt and fails
// first.
std::atomic<bool> interrupted{false};

// Runs `work` on a task of its own with a context that an interrupt (SIGINT,
// SIGTERM) cancels, and returns when the context has ended: `work` done, or
// the user interrupted. Then `work` has a moment to stop (a print resets its
// connection) before the caller ends the program, but is not waited for
// beyond it.
void RunInterruptible(std::function<void(const Context&)> work) {
  const Context ctx = Context::WithCancel(Context::Background());
  const Context finished = Context::WithCancel(Context::Background());
  signals::BlockInterrupt();  // before any task starts, so that only the watcher takes them
  if (Error e = StartTask(
          [ctx] {
            const signals::Interrupt i = signals::AwaitInterrupt();
            interrupted = true;
            ctx.Cancel(Error::New(signals::CauseText(i)));
          },
          256 * 1024)) {
    log::Error("Unable to watch for interrupts. Error: " + e.message());
  }
  if (Error e = StartTask([ctx, finished, work = std::move(work)] {
        work(ctx);
        finished.Cancel();
        ctx.Cancel();
      })) {
    log::Error("Unable to start the printer test. Error: " + e.message());
    return;
  }
  ctx.Wait();
  if (interrupted) finished.Wait(cmd::kStopGrace);
}

constexpr char kNoType[] = "Specify a connection type. [IPP,WINDOWS]\n";

// Lists the printers a 15-second search finds, each as a native-messaging frame.
Error testListPrinters(const std::string& subCmd, const host::Host& messaging) {
  if (subCmd.empty()) {
    Print(kNoType);
    return HelpShown();
  }
  RunInterruptible([&messaging, type = Upper(subCmd)](const Context& ctx) {
    printer::ListRequest request{type, 15};
    Error e = printer::GetPrinters(request, ctx, [&messaging](printer::Info info) {
      if (interrupted) return;  // nothing more goes out after an interrupt
      cmd::OutgoingMessage message;
      message.SetResponse(info);
      if (Error e = messaging.PostMessage(STDOUT_FILENO, message)) {
        Print("Messaging.PostMessage error: " + e.message());
      }
    });
    if (e && !interrupted) Print(e.message());
  });
  return Error();
}

// Prints the built-in test page (for a raw printer, the test label) on the
// printer at `args[0]`.
Error testPrinter(const std::vector<std::string>& args, const std::string& subCmd) {
  if (subCmd.empty()) {
    Print(kNoType);
    return HelpShown();
  }
  if (args.empty() || args[0].empty()) {
    Print("Specify an IPP address or printer name.\n");
    return HelpShown();
  }
  RunInterruptible([address = args[0], type = Upper(subCmd)](const Context& ctx) {
    printer::Document doc;
    doc.Name = "Scale Ticket Test";
    doc.MimeType = "application/pdf";
    doc.Content = kTestDocument;
    doc.PrinterConfig.PrinterType = type;
    doc.PrinterConfig.PrinterUri = address;
    doc.PrinterConfig.PrinterName = "Test Printer";
    doc.PrinterConfig.UserName = "Kestrane";
    if (type == "RAW") {
      doc.Name = "Test Label";
      doc.MimeType = "application/vnd.zebra-zpl";
      doc.Content = base64::Encode(reinterpret_cast<const std::uint8_t*>(kTestLabel.data()), kTestLabel.size());
    }
    auto r = doc.PrintDocument(ctx);
    if (!r.ok() && !interrupted) Print("Print Document error: " + r.error.message());
  });
  return Error();
}

// Carries out the command line; `args` are the arguments after the program's name.
Error Run(const std::vector<std::string>& args) {
  const std::string cmdStr = args.size() > 0 ? args[0] : "";
  const std::string subCmd = args.size() > 1 ? args[1] : "";
  host::Host& messaging = host::AppRef();  // completed by main, before the log is opened
  const bool forceAll = subCmd == "all";

  if (cmdStr == "-h" || cmdStr == "help") {
    usage();
    return HelpShown();
  }
  if (cmdStr == "-v" || cmdStr == "version") {
    (void)io::WriteAll(STDOUT_FILENO, messaging.AppName + " version " + messaging.Version + "\n");
    return HelpShown();
  }
  if (cmdStr == "-i" || cmdStr == "install") return messaging.Install(forceAll);
  if (cmdStr == "-u" || cmdStr == "uninstall") {
    messaging.Uninstall(forceAll);
    return Error();
  }
  if (cmdStr == "-lp" || cmdStr == "listprinters") return testListPrinters(subCmd, messaging);
  if (cmdStr == "-tp" || cmdStr == "testprint") {
    return testPrinter(std::vector<std::string>(args.begin() + std::min<std::size_t>(args.size(), 2), args.end()),
                       subCmd);
  }
  cmd::WaitForCommand(messaging);
  return Error();
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  memory::UseSingleArena();
  signals::IgnoreBrokenPipe();
  // The executable's place says where the log goes (host/log_file.h).
  const auto log_fd = host::OpenLog(host::AppRef().Init().ExecName);
  if (log_fd.ok()) {
    log::Init(log_fd.value);
  } else {
    log::Init(STDERR_FILENO);
    log::Error("Unable to create and/or open log file. Will log to Stderr. Error: " + log_fd.error.message());
  }

  const Error outcome = Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // Threads of the exchange may still run: end without tearing anything down.
  if (outcome.Is(ErrorKind::kHelpShown)) host::ExitProcess(1);
  if (outcome) {
    log::Error(outcome.message());
    host::ExitProcess(1);
  }
  log::Close();
  host::ExitProcess(0);
}
