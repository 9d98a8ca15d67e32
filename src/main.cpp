// The entry point: opens the log, completes the host identity, and runs either
// a terminal command or the native-messaging exchange.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/signals.h"
#include "cmd/native_command.h"
#include "host/host.h"

namespace qv {
namespace {

constexpr char kLogFile[] = "kestrane-scale-log.txt";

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

// Carries out the command line; `args` are the arguments after the program's name.
Error Run(const std::vector<std::string>& args) {
  const std::string cmdStr = args.size() > 0 ? args[0] : "";
  const std::string subCmd = args.size() > 1 ? args[1] : "";
  host::Host& messaging = host::AppRef().Init();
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
  if (cmdStr == "-lp" || cmdStr == "listprinters" || cmdStr == "-tp" || cmdStr == "testprint") {
    return Error::New("printer tests are not available in this build");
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
  const int log_fd = ::open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log_fd >= 0) {
    log::Init(log_fd);
  } else {
    const int err = errno;
    log::Init(STDERR_FILENO);
    log::Error("Unable to create and/or open log file. Will log to Stderr. Error: " +
               Error::FromErrno("open", kLogFile, err).message());
  }

  const Error outcome = Run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // Threads of the exchange may still run: end without tearing anything down.
  if (outcome.Is(ErrorKind::kHelpShown)) host::ExitProcess(1);
  if (outcome) {
    log::Error(outcome.message());
    host::ExitProcess(1);
  }
  if (log_fd >= 0) ::close(log_fd);
  host::ExitProcess(0);
}
