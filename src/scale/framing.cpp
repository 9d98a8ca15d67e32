#include "scale/framing.h"

namespace qv::scale {

namespace {
// Where a search for `needle` goes on once `text` has been searched in vain:
// a match may still begin in its last needle.size() - 1 bytes.
std::size_t Resume(const std::string& text, std::size_t from, const std::string& needle) {
  const std::size_t overlap = needle.size() - 1;
  return text.size() - from > overlap ? text.size() - overlap : from;
}
}  // namespace

PacketFramer::PacketFramer(OptText start, OptText end, bool keepAll)
    : start_(std::move(start)), end_(std::move(end)), keep_all_(keepAll) {}

void PacketFramer::Append(std::string_view bytes) {
  total_ += bytes.size();
  const bool framing = start_ && end_ && !start_->empty() && !end_->empty();
  if (!keep_all_ && (!framing || packet_)) return;  // nothing more can matter
  held_.append(bytes);
  if (!framing || packet_) return;

  if (from_ == kNone) {
    const std::size_t s = held_.find(*start_, scan_);
    if (s == std::string::npos) {
      scan_ = Resume(held_, scan_, *start_);
      if (!keep_all_) {
        held_.erase(0, scan_);  // before the first start: skipped anyway
        scan_ = 0;
      }
      return;
    }
    from_ = s + start_->size();
    if (!keep_all_) {
      held_.erase(0, from_);
      from_ = 0;
    }
    end_scan_ = from_;
  }
  const std::size_t e = held_.find(*end_, end_scan_);
  if (e == std::string::npos) {
    end_scan_ = Resume(held_, end_scan_, *end_);
    return;
  }
  packet_ = held_.substr(from_, e - from_);
  if (!keep_all_) held_.clear();
}

}  // namespace qv::scale
