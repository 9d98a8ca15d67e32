// Linux asks no one before a program reaches the local network: a refusal
// there is a routing problem, and the system's text says it.
#include "base/local_network.h"

namespace qv::local_network {

std::string Explain(std::string text) { return text; }

}  // namespace qv::local_network
