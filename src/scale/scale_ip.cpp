// Reading a stable weight, and capturing raw data, from a scale reached over TCP.
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "ref/ref.h"
#include "scale/reading.h"
#include "scale/scale.h"
#include "scale/tcp.h"

namespace qv::scale {

namespace {

constexpr std::size_t kReadSize = 1024;
constexpr auto kReadWait = std::chrono::seconds(1);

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
      if (Error e = TcpWrite(*Conn, *config.ClosePortString, command)) {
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

  std::string fullBuffer;
  char readBuffer[kReadSize];
  ReadingState st;
  const std::size_t fieldEnd = static_cast<std::size_t>(*WeightPosition + *WeightLength);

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
    fullBuffer.append(readBuffer, got.value);
    if (Error e = validateScaleInGrossMode(fullBuffer, GrossModeString)) {
      log::Warn(e.message());
      if (!st.lastWeightErrorStr) st.lastWeightErrorStr = "gross mode validation: " + e.message();
      st.grossModeViolation = true;
    }
    const Parsed parsed = parseIPPacket(*this, fullBuffer);
    if (!parsed.error.ok()) {
      st.lastWeightErrorStr = parsed.error.message();
      continue;
    }
    // The motion marker is looked for in the received text up to the end of
    // the weight field: the status that belongs to the reading being taken.
    if (showsMotion(std::string_view(fullBuffer).substr(0, fieldEnd), *MotionChar)) {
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
  std::string fullBuffer, weightError;
  char readBuffer[kReadSize];
  auto joined = [&]() -> OptText {
    if (weightError.empty()) return std::nullopt;
    return weightError;
  };
  for (;;) {
    if (processCtx.Done()) {
      DebugMessage m;
      m.FullBuffer = fullBuffer;
      m.WeightError = joined();
      return {m, Error::New("timeout waiting for packet")};
    }
    auto got = scale.readChunk(readBuffer, processCtx);
    if (!got.ok()) {
      if (got.error.Is(ErrorKind::kTimeout)) continue;
      log::Error("TCP read error: " + got.error.message());
      weightError = addToWeightError(weightError, got.error);
      continue;
    }
    const std::string_view chunk(readBuffer, got.value);
    fullBuffer.append(chunk);
    log::Debug("Received raw data: " + Quote(chunk));
    if (Error e = validateScaleInGrossMode(chunk, GrossModeString)) {
      log::Warn(e.message());
      weightError = addToWeightError(weightError, Error::Wrap("gross mode validation", e));
      continue;
    }
    const Parsed parsed = parseIPPacket(*this, chunk);
    if (!parsed.error.ok()) {
      log::Warn("Failed to parse packet: " + parsed.error.message());
      weightError = addToWeightError(weightError, parsed.error);
      continue;
    }
    const OptText weightText = ref::Int64PtrToStringPtr(parsed.reading);
    log::Info("Parsed weight: " + *weightText + " from packet: " + *parsed.field);
    DebugMessage m;
    m.FullBuffer = fullBuffer;
    m.Packet = parsed.field;
    m.WeightString = weightText;
    m.WeightError = joined();
    return {m, Error()};
  }
}

}  // namespace qv::scale
