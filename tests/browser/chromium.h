// Headless Chromium for the browser tests: started with a DevTools protocol
// connection over --remote-debugging-pipe, and what the tests ask of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::browser {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr char kChromium[] = "/usr/lib/chromium/chromium";

// A DevTools protocol connection over --remote-debugging-pipe: NUL-separated
// JSON, commands on the browser's fd 3, replies and events on its fd 4.
class Cdp {
 public:
  Cdp() = default;
  Cdp(int to_browser, int from_browser) : out_(to_browser), in_(from_browser) {}

  // Sends a command and waits for its answer (events in between are dropped).
  Json Call(const std::string& method, Json params = Json::object(), const std::string& session = "",
            std::chrono::milliseconds limit = 30s);

 private:
  int out_ = -1, in_ = -1;
  int next_id_ = 1;
  std::string buf_;
};

// Starts headless Chromium with `args` added to the usual switches, its
// profile in `user_data_dir` and its output in `stderr_file`; `cdp` is
// connected to it. Returns its pid (it leads a process group of its own).
// With `extension_updates` the browser's extension installer and updater
// fetch from update URLs (which --disable-background-networking stops).
pid_t LaunchChromium(const std::vector<std::string>& args, const std::string& user_data_dir,
                     const std::string& stderr_file, Cdp& cdp, bool extension_updates = false);

// Evaluates `expr` in a page (promises awaited) and returns its value;
// throws when it fails.
Json Evaluate(Cdp& cdp, const std::string& session, const std::string& expr);

}  // namespace qv::browser
