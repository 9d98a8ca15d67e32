// Two network namespaces joined by one veth pair, made for one test: the
// test's own main thread (and whatever it starts afterwards) moves into the
// "client" side, with qva at 10.99.0.1/24 and fd99::1/64; the "device" side
// is a named namespace with qvb at 10.99.0.2/24 and fd99::2/64. Nothing on
// either side reaches the machine's real network. Needs root; a test skips
// when it cannot have it.
#pragma once

#include <functional>
#include <string>

namespace qv::printer::testing {

class NetnsPair {
 public:
  // With `link` false, the client side gets no interface at all.
  explicit NetnsPair(bool link = true);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The device side's name, for "ip netns exec".
  const std::string& device() const { return device_; }
  // Runs `fn` on a thread inside the device side; threads it starts stay there.
  void InDevice(const std::function<void()>& fn) const;

 private:
  bool ok_ = false;
  std::string why_, device_;
  int home_ = -1;
};

}  // namespace qv::printer::testing
