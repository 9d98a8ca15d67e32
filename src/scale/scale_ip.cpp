// Reading a stable weight, and capturing raw data, from a scale reached over TCP.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "ref/ref.h"
#include "scale/reading.h"
#include "scale/scale.h"
#include "base/tcp.h"

namespace qv::scale {

namespace {

constexpr std::size_t kReadSize = 1024;
constexpr auto kReadWait = std::chrono::seconds(1);
// The most a weight reading keeps of what the scale sent: the weight field is
// cut from the first weightPosition + weightLength bytes, and no later byte
// changes it, so nothing past those is kept, and never more than this.
constexpr std::size_t kMaxHeldText = 1024 * 1024;
// The most the diagnostics capture joins of its per-chunk errors.
constexpr std::size_t kMaxJoinedErrors = 4096;

// Whether a text has occurred anywhere in a stream, looking at each byte once.
class TextWatch {
 public:
  explicit TextWatch(std::string_view needle) : needle_(needle) {}
  bool Feed(std::string_view chunk) {
    if (seen_) return true;
    if (needle_.empty()) return seen_ = true;
    tail_.append(chunk);
    if (tail_.find(needle_) != std::string::npos) return seen_ = true;
    // Only the last needle-length - 1 bytes can begin a later match.
    if (tail_.size() >= needle_.size()) tail_.erase(0, tail_.size() - (needle_.size() - 1));
    return false;
  }

 private:
  std::string_view needle_;
  std::string tail_;
  bool seen_ = false;
};

// weightPosition + weightLength, held at the largest size where it is larger.
std::size_t FieldEnd(const Config& c) {
  const auto sum = static_cast<unsigned __int128>(*c.WeightPosition) +
                   static_cast<unsigned __int128>(*c.WeightLength);
  const auto max = static_cast<unsigned __int128>(static_cast<std::size_t>(-1));
  return static_cast<std::size_t>(sum > max ? max : sum);
}

std::string AddressOf(const Config& c) { return *c.Hostname + ":" + std::to_string(*c.PortNo); }

// One TCP connection; opened, used and closed within one operation.
struct ipScale {
  std::optional<TcpConn> Conn;
  const Config& config;
  Context command;  // the command's context: an interrupt ends connecting and writing

  Error initializeIPConnection() {
    const std::string address = AddressOf(config);
    auto conn = Dial(address, command);
    if (!conn.ok()) return Error::Wrap("unable to connect to " + address, conn.error);
    Conn = std::move(conn.value);
    if (Present(config.OpenPortString)) {
      if (Error e = TcpWrite(*Conn, *config.OpenPortString, command)) {
        TcpClose(*Conn);
        Conn.reset();
        return Error::Wrap("write open port string", e);
      }
    }
    return Error();
  }

  // Connects for one operation; a failure is logged and ends the time limit too.
  Error open(const Context& processCtx) {
    Error e = initializeIPConnection();
    if (e) {
      log::Error("Unable to connect to IP scale at " + AddressOf(config) + ": " + e.message());
      processCtx.Cancel();
    }
    return e;
  }

  void closeIPConnection() {
    if (!Conn) return;
    if (Present(config.ClosePortString)) {
      // A scale that stops reading must not hold the reply back for ever.
      if (Error e = TcpWrite(*Conn, *config.ClosePortString, CloseContext(command))) {
        log::Error("Unable to write close port string: " + e.message());
      }
    }
    TcpClose(*Conn);
    Conn.reset();
  }

  // One read of at most 1024 bytes, waiting at most one second. A read that
  // fails at once (the scale closed the connection) lets the second pass
  // before it returns, so that the caller does not ask again without pause.
  Result<std::size_t> readChunk(char* buf, const Context& ctx) {
    const auto deadline = Clock::now() + kReadWait;
    SetReadDeadline(*Conn, deadline);
    auto got = TcpRead(*Conn, buf, kReadSize, ctx);
    if (got.ok() || got.error.Is(ErrorKind::kTimeout)) return got;
    if (ctx.Done()) {
      // Ended by the operation's own limit: no failure of the scale's.
      return {0, Error::New("read ended: " + got.error.message(), ErrorKind::kTimeout)};
    }
    ctx.Wait(deadline - Clock::now());
    return got;
  }
};

struct CloseOnExit {
  ipScale& s;
  const Context& ctx;
  ~CloseOnExit() {
    s.closeIPConnection();
    ctx.Cancel();
  }
};

}  // namespace

Result<std::optional<WeightMessage>> Config::getIPWeight(const Context& parentCtx) const {
  const Context processCtx = ProcessContext(*this, parentCtx);
  ipScale scale{std::nullopt, *this, parentCtx};
  if (Error e = scale.open(processCtx)) return {std::nullopt, e};
  const CloseOnExit release{scale, processCtx};

  // The text received so far, from its first byte up to the end of the
  // weight field (see kMaxHeldText); its length in all; and the outcome of
  // the field once every byte of it has arrived, which no later byte changes.
  const std::size_t fieldEnd = FieldEnd(*this);
  const std::size_t holdLimit = std::min(fieldEnd, kMaxHeldText);
  std::string fullBuffer;
  TextWatch grossMode(GrossModeString);
  std::optional<Parsed> settled;
  bool settledMotion = false;
  char readBuffer[kReadSize];
  ReadingState st;

  for (;;) {
    if (processCtx.Done()) return {st.TimeLimitReply(processCtx), Error()};
    if (Present(DemandString)) {
      if (Error e = TcpWrite(*scale.Conn, *DemandString, parentCtx)) {
        return {std::nullopt, Error::Wrap("write demand", e)};
      }
    }
    auto got = scale.readChunk(readBuffer, processCtx);
    if (!got.ok()) {
      if (!got.error.Is(ErrorKind::kTimeout) && !st.lastWeightErrorStr) {
        st.lastWeightErrorStr = got.error.message();
      }
      continue;
    }
    const std::string_view chunk(readBuffer, got.value);
    if (fullBuffer.size() < holdLimit) fullBuffer.append(chunk.substr(0, holdLimit - fullBuffer.size()));
    if (!grossMode.Feed(chunk)) {
      const Error e = validateScaleInGrossMode("", GrossModeString);
      log::Warn(e.message());
      if (!st.lastWeightErrorStr) st.lastWeightErrorStr = "gross mode validation: " + e.message();
      st.grossModeViolation = true;
    }
    Parsed parsed;
    bool motion = false;
    if (settled) {
      parsed = *settled;
      motion = settledMotion;
    } else {
      parsed = parseIPPacket(*this, fullBuffer);
      // The motion marker is looked for in the received text up to the end
      // of the weight field: the status that belongs to the reading being taken.
      motion = parsed.error.ok() && showsMotion(fullBuffer, *MotionChar);
      if (fullBuffer.size() >= fieldEnd) {
        settled = parsed;
        settledMotion = motion;
      }
    }
    if (!parsed.error.ok()) {
      st.lastWeightErrorStr = parsed.error.message();
      continue;
    }
    if (motion) {
      st.hasMotion = true;
      st.weights.clear();
      continue;
    }
    st.weights.push_back(*parsed.reading);
    if (st.weights.size() < 2) continue;
    if (auto weight = st.JudgePair(*this)) return {weight, Error()};
  }
}

Result<std::optional<DebugMessage>> Config::getIPDebugData(const Context& parentCtx) const {
  const Context processCtx = ProcessContext(*this, parentCtx);
  ipScale scale{std::nullopt, *this, parentCtx};
  if (Error e = scale.open(processCtx)) return {std::nullopt, e};
  const CloseOnExit release{scale, processCtx};

  if (Present(DemandString)) {
    log::Info("Sending Demand String: " + Quote(*DemandString));
    if (Error e = TcpWrite(*scale.Conn, *DemandString, parentCtx)) {
      log::Error("Unable to write demand string: " + e.message());
      return {std::nullopt, Error::Wrap("write demand", e)};
    }
  }
  // At most kMaxCaptureText bytes of what arrived are kept for the reply,
  // and at most kMaxJoinedErrors of the joined errors.
  std::string fullBuffer, weightError;
  std::size_t received = 0;
  bool errorsCut = false;
  char readBuffer[kReadSize];
  auto joined = [&]() -> OptText {
    if (weightError.empty()) return std::nullopt;
    return weightError;
  };
  auto addError = [&](const Error& e) {
    if (weightError.size() < kMaxJoinedErrors) {
      weightError = addToWeightError(weightError, e);
    } else if (!errorsCut) {
      weightError += "; ...";
      errorsCut = true;
    }
  };
  auto captured = [&] { return CaptureText(fullBuffer, received); };
  for (;;) {
    if (processCtx.Done()) {
      DebugMessage m;
      m.FullBuffer = captured();
      m.WeightError = joined();
      return {m, Error::New("timeout waiting for packet")};
    }
    auto got = scale.readChunk(readBuffer, processCtx);
    if (!got.ok()) {
      if (got.error.Is(ErrorKind::kTimeout)) continue;
      log::Error("TCP read error: " + got.error.message());
      addError(got.error);
      continue;
    }
    const std::string_view chunk(readBuffer, got.value);
    received += chunk.size();
    if (fullBuffer.size() <= kMaxCaptureText) {
      fullBuffer.append(chunk.substr(0, kMaxCaptureText + 1 - fullBuffer.size()));
    }
    log::Debug("Received raw data: " + Quote(chunk));
    if (Error e = validateScaleInGrossMode(chunk, GrossModeString)) {
      log::Warn(e.message());
      addError(Error::Wrap("gross mode validation", e));
      continue;
    }
    const Parsed parsed = parseIPPacket(*this, chunk);
    if (!parsed.error.ok()) {
      log::Warn("Failed to parse packet: " + parsed.error.message());
      addError(parsed.error);
      continue;
    }
    const OptText weightText = ref::Int64PtrToStringPtr(parsed.reading);
    log::Info("Parsed weight: " + *weightText + " from packet: " + CutText(*parsed.field, 200));
    DebugMessage m;
    m.FullBuffer = captured();
    m.Packet = parsed.field;
    m.WeightString = weightText;
    m.WeightError = joined();
    return {m, Error()};
  }
}

}  // namespace qv::scale
