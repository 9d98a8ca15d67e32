// A real print service for the tests: Debian's cupsd with a configuration
// of its own in a private folder, listening only on a socket there (the
// test sets CUPS_SERVER to it), and a TCP sink on loopback that takes what
// raw queues send. Made once for a whole suite: starting cupsd and making
// queues costs seconds. Needs root (cupsd runs its backends as lp).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace qv::printer::testing {

// Takes TCP connections on 127.0.0.1 and keeps what each one sent, in the
// order they closed.
class Sink {
 public:
  Sink();
  ~Sink();
  int port() const { return port_; }
  std::vector<std::string> Received() const;
  // Waits (bounded) until `n` connections have closed; returns what came.
  std::vector<std::string> AwaitReceived(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  int listener_ = -1, port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

class PrintService {
 public:
  PrintService();
  ~PrintService();
  PrintService(const PrintService&) = delete;
  PrintService& operator=(const PrintService&) = delete;

  // What CUPS_SERVER is set to for this service.
  const std::string& socket() const { return socket_; }
  // The environment a client of this service runs with: CUPS_SERVER, and
  // CUPS_SERVERROOT for the instances (lpoptions) kept beside the service
  // rather than in /etc/cups.
  std::vector<std::string> Env() const;
  const std::string& dir() const { return dir_.path(); }
  int pid() const { return cupsd_.pid; }
  // Runs one of the administration programs (lpadmin, cupsdisable, lpstat,
  // ...) against this service; throws when it fails.
  std::string Admin(const std::vector<std::string>& argv) const;

 private:
  test::TempDir dir_;
  std::string socket_;
  proc::Child cupsd_;
};

}  // namespace qv::printer::testing
