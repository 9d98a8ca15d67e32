// A real IPP printer for the tests: Debian's ippeveprinter on loopback, with
// a private D-Bus system bus (it will not start without one) and a job hook
// that finishes every job at once. What it receives lands in spool().
#pragma once

#include <string>

#include "support/support.h"

namespace qv::printer::testing {

// A private D-Bus system bus listening on DIR/bus.sock (its config goes to
// DIR/bus.conf); returns once the socket is there (bounded).
proc::Child StartPrivateBus(const std::string& dir);

class IppPrinter {
 public:
  // With `tls`, it speaks only TLS with a self-signed certificate.
  explicit IppPrinter(bool tls = false);
  // With more options for the program (-2, -l location, ...) before its
  // name, and `hook` as the job hook's shell script body (it gets the
  // job's attributes as IPP_* variables; a non-zero exit aborts the job,
  // "STATE: +reason" on standard error sets a printer-state-reason).
  IppPrinter(std::vector<std::string> options, std::string hook);
  ~IppPrinter();
  int port() const { return port_; }
  std::string spool() const { return dir_ / "spool"; }
  // The documents received so far, oldest first.
  std::vector<std::string> Received() const;
  // Stops the printer program, and lets it go on: while it is stopped, the
  // system still takes connections for it and holds what arrives, until
  // the buffers are full.
  void Pause() const;
  void Resume() const;
  // The name and job-state ("completed", "aborted", ...) of every job the
  // printer still keeps, newest first, as ipptool reads them.
  struct Job {
    std::string name, state;
  };
  std::vector<Job> Jobs() const;

 private:
  IppPrinter(bool tls, std::vector<std::string> options, std::string hook);
  test::TempDir dir_;
  proc::Child bus_, printer_;
  int port_ = 0;
};

}  // namespace qv::printer::testing
