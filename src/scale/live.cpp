// Talking to a scale by its reading rules: a stable weight, the zero and tare
// commands with their acknowledgements, and a watch that follows the readings.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "base/wait.h"
#include "scale/link.h"
#include "scale/reading.h"
#include "scale/scale.h"

namespace qv::scale {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kReadSize = 1024;
// How long a demand waits for its answer before it is sent again.
constexpr milliseconds kAnswerWait{1000};
// The shortest time between two demands, and between two watch messages.
constexpr milliseconds kDemandGap{100};
constexpr milliseconds kMessageGap{100};
// A watch that hears nothing for this long says so.
constexpr milliseconds kSilence{2000};
// The pause after a failed read before a reading tries again.
constexpr milliseconds kRetryPause{100};

milliseconds Until(Clock::time_point t) {
  const auto left = std::chrono::ceil<milliseconds>(t - Clock::now());
  return std::max(left, milliseconds(0));
}

// A packet as an error message shows it: blanks around it trimmed, control
// bytes as \xHH.
std::string Shown(std::string_view packet) {
  while (!packet.empty() && static_cast<unsigned char>(packet.front()) <= ' ') packet.remove_prefix(1);
  while (!packet.empty() && static_cast<unsigned char>(packet.back()) <= ' ') packet.remove_suffix(1);
  std::string out;
  for (char ch : packet.substr(0, 200)) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// Packets from an open line, framed by the configuration. With `unasked`
// (readings the scale sends by itself), a scale without a start character
// may have been in the middle of a packet when the line was opened: the
// first packet is passed over.
class PacketReader {
 public:
  PacketReader(const Config& c, Link& link, bool unasked = false)
      : link_(link),
        stream_(c.NoStartChar.value_or(false) ? std::nullopt : DelimiterBytes(*c.PacketStartChar),
                DelimiterBytes(*c.PacketEndChar)),
        skip_(unasked && c.NoStartChar.value_or(false) && !Present(c.DemandString)) {}

  // The next packet, or none when `until` passed, `ctx` ended or a packet
  // had to be dropped for its length (then TakeDropped() says so). A line
  // that has gone away fails.
  Result<std::optional<std::string>> Next(Clock::time_point until, const Context& ctx) {
    for (;;) {
      if (auto p = stream_.Next()) {
        if (std::exchange(skip_, false)) continue;
        return {std::move(p), Error()};
      }
      if (stream_.TakeOverflow()) {
        dropped_ = Error::New("packet longer than " + std::to_string(PacketStream::kMaxOpen) +
                              " bytes without end character");
        return {std::nullopt, Error()};
      }
      if (ctx.Done() || Clock::now() >= until) return {std::nullopt, Error()};
      auto got = link_.Read(buf_, sizeof buf_, Until(until), ctx);
      if (!got.ok()) return {std::nullopt, got.error};
      stream_.Append(std::string_view(buf_, got.value));
    }
  }
  void Clear() { stream_.Clear(); }
  Error TakeDropped() { return std::exchange(dropped_, Error()); }

 private:
  Link& link_;
  PacketStream stream_;
  bool skip_;
  Error dropped_;
  char buf_[kReadSize];
};

// The line of one operation, closed on every way out, after which the
// operation's time limit ends too.
struct OpenLine {
  std::unique_ptr<Link> link;
  const Context& limit;
  ~OpenLine() {
    if (link) link->Close();
    limit.Cancel();
  }
};

const char* Verb(Order order) {
  switch (order) {
    case Order::kZero: return "zero";
    case Order::kTare: return "tare";
    case Order::kClearTare: return "clear the tare";
  }
  return "";
}

}  // namespace

Result<std::optional<WeightMessage>> Config::getRuledWeight(const Context& parentCtx) const {
  const Context processCtx = ProcessContext(*this, parentCtx);
  auto opened = Link::Open(*this, parentCtx);
  if (!opened.ok()) {
    processCtx.Cancel();
    return {std::nullopt, opened.error};
  }
  const OpenLine line{std::move(opened.value), processCtx};
  PacketReader reader(*this, *line.link, true);
  ReadingState st;

  for (;;) {
    if (processCtx.Done()) return {st.TimeLimitReply(processCtx), Error()};
    if (Present(DemandString)) {
      if (Error e = line.link->Write(*DemandString, parentCtx)) {
        log::Error("Unable to write demand string. Error: " + e.message());
        return {std::nullopt, Error::Wrap("write demand", e)};
      }
      if (*ClearBuffer == 1) {
        line.link->DiscardInput();
        reader.Clear();
      }
    }
    auto got = reader.Next(After(kAnswerWait), processCtx);
    if (!got.ok()) {
      st.lastWeightErrorStr = got.error.message();
      SleepUntil(After(kRetryPause), processCtx);
      continue;
    }
    if (Error e = reader.TakeDropped()) st.lastWeightErrorStr = e.message();
    if (!got.value) continue;  // no answer in time: ask again
    const std::string& packet = *got.value;
    if (!validateScaleInGrossMode(packet, GrossModeString).ok()) {
      st.grossModeViolation = true;
      st.weights.clear();
      continue;
    }
    const Reading r = Interpret(*this, packet);
    if (r.motion) {
      st.hasMotion = true;
      st.weights.clear();
      continue;
    }
    if (r.error) {
      st.lastWeightErrorStr = r.error.message();
      continue;
    }
    st.weights.push_back(*r.weight);
    if (st.weights.size() < 2) continue;
    if (auto m = st.JudgePair(*this)) {
      m->AssumedDecimal = r.decimals;
      m->Unit = r.unit;
      m->Net = r.net;
      return {m, Error()};
    }
  }
}

Error Config::sendOrder(Order order, const Context& parentCtx) const {
  const OptText& text = order == Order::kZero   ? ZeroString
                        : order == Order::kTare ? TareString
                                                : ClearTareString;
  const std::optional<Rules>& replies = order == Order::kZero   ? ZeroReplies
                                        : order == Order::kTare ? TareReplies
                                                                : ClearTareReplies;
  const char* key = order == Order::kZero   ? "zeroString"
                    : order == Order::kTare ? "tareString"
                                            : "clearTareString";
  if (!Present(text)) {
    return Error::New(std::string("no command to ") + Verb(order) + " this scale: set " + key);
  }
  const Context processCtx = ProcessContext(*this, parentCtx);
  auto opened = Link::Open(*this, parentCtx);
  if (!opened.ok()) {
    processCtx.Cancel();
    return opened.error;
  }
  const OpenLine line{std::move(opened.value), processCtx};
  // What arrived before the command cannot be its answer.
  line.link->DiscardInput();
  PacketReader reader(*this, *line.link);
  if (Error e = line.link->Write(*text, processCtx)) {
    return Error::Wrap(std::string("write ") + key, processCtx.Done() ? processCtx.Cause() : e);
  }
  if (Error e = line.link->Drain(processCtx)) return Error::Wrap(std::string("write ") + key, e);
  if (!replies || replies->empty()) return Error();  // the scale does not answer

  for (;;) {
    auto got = reader.Next(Clock::time_point::max(), processCtx);
    if (!got.ok()) return Error::Wrap("reading the scale's answer", got.error);
    if (!got.value) {
      if (!processCtx.Done()) continue;  // an overlong packet was dropped
      return Error::Wrap(std::string("no answer from the scale to ") + Verb(order), processCtx.Cause());
    }
    const StatusRule* rule = FirstMatch(*this, *replies, *got.value);
    if (rule == nullptr) continue;  // a reading or other line: not the answer
    if (rule->Means == "ok") return Error();
    return Error::New(std::string("scale refused to ") + Verb(order) + ": " + rule->Means + " (" +
                      Shown(*got.value) + ")");
  }
}

Error Config::watchWeight(const Context& command, const Context& ctx, const WatchSink& sink) const {
  // The page letting go ends connecting too; closing has the command's time.
  auto opened = Link::Open(*this, command, ctx);
  if (!opened.ok()) return ctx.Done() ? Error() : opened.error;
  const Context done = Context::WithCancel(ctx);
  const OpenLine line{std::move(opened.value), done};
  PacketReader reader(*this, *line.link, true);

  const bool demanding = Present(DemandString);
  std::optional<Reading> previous;  // the last reading with a weight
  std::optional<WatchMessage> sent, pending;
  Clock::time_point sentAt{}, demandAt{}, answerBy{}, heardAt = Clock::now();
  bool awaiting = false;

  for (;;) {
    if (ctx.Done()) return Error();
    auto now = Clock::now();
    if (demanding && now >= demandAt && (!awaiting || now >= answerBy)) {
      if (Error e = line.link->Write(*DemandString, ctx)) {
        if (ctx.Done()) return Error();
        return Error::Wrap("scale lost: write demand", e);
      }
      awaiting = true;
      answerBy = now + kAnswerWait;
      demandAt = now + kDemandGap;
    }
    // Wake for the next demand, the next message allowed, or the silence mark
    // (once it has passed, only for the others).
    const bool silent = now >= heardAt + kSilence;
    Clock::time_point wake = silent ? now + kSilence : heardAt + kSilence;
    if (demanding) wake = std::min(wake, awaiting ? std::max(answerBy, demandAt) : demandAt);
    if (pending) wake = std::min(wake, sentAt + kMessageGap);
    auto got = reader.Next(std::max(wake, now + milliseconds(1)), ctx);
    if (ctx.Done()) return Error();
    if (!got.ok()) {
      // The last reading held back by the pace still goes out before the end.
      if (pending) sink(*pending);
      return Error::Wrap("scale lost", got.error);
    }

    now = Clock::now();
    std::optional<WatchMessage> shown;
    if (got.value) {
      awaiting = false;
      heardAt = now;
      const Reading r = Interpret(*this, *got.value);
      WatchMessage m;
      m.MotionDetected = r.motion;
      if (r.error) {
        m.WeightError = r.error.message();
        previous.reset();
      } else {
        m.Weight = r.weight;
        m.AssumedDecimal = r.decimals;
        m.Unit = r.unit;
        m.Net = r.net;
        m.Stable = !r.motion && previous && !previous->motion && previous->decimals == r.decimals &&
                   absDiffInt(*previous->weight, *r.weight) <= *Tolerance;
        previous = r;
      }
      shown = std::move(m);
    } else if (Error e = reader.TakeDropped()) {
      // The scale is there but says nothing readable.
      heardAt = now;
      WatchMessage m;
      m.WeightError = e.message();
      previous.reset();
      shown = std::move(m);
    } else if (!silent && now >= heardAt + kSilence) {
      WatchMessage m;
      m.WeightError = "no reading from the scale for " + std::to_string(kSilence.count() / 1000) + " s";
      previous.reset();
      shown = std::move(m);
    }
    if (shown) {
      if (sent && *shown == *sent) {
        pending.reset();
      } else {
        pending = std::move(shown);
      }
    }
    if (pending && (!sent || now >= sentAt + kMessageGap)) {
      if (!sink(*pending)) return Error();
      sent = std::move(pending);
      pending.reset();
      sentAt = now;
    }
  }
}

}  // namespace qv::scale
