// Print options: what a caller may ask of an IPP printer for one job
// (copies, sides, paper, tray, orientation, colour, pages), checked for form
// and turned into the job template attributes of the Print-Job request.
// Whether the printer supports a value is the printer's to say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "printer/ipp.h"

namespace qv::printer {

struct PrintOptions {
  std::optional<std::int64_t> Copies;      // 1 to 9999
  std::optional<std::string> Sides;        // one-sided, two-sided-long-edge, two-sided-short-edge
  std::optional<std::string> Media;        // a PWG self-describing name, "iso_a4_210x297mm"
  std::optional<std::string> MediaSource;  // a tray keyword, "tray-1", "main", "manual"
  std::optional<std::string> Orientation;  // portrait, landscape, reverse-landscape, reverse-portrait
  std::optional<std::string> ColorMode;    // print-color-mode keyword: color, monochrome, auto, ...
  std::optional<std::string> PageRanges;   // "1-3,5": ascending, not overlapping

  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("copies", &PrintOptions::Copies),           F("sides", &PrintOptions::Sides),
                      F("media", &PrintOptions::Media),             F("mediaSource", &PrintOptions::MediaSource),
                      F("orientation", &PrintOptions::Orientation), F("colorMode", &PrintOptions::ColorMode),
                      F("pageRanges", &PrintOptions::PageRanges)};
  }
};

// The job template attributes for `o`, in the order of its fields (empty
// when no option is given). `media` goes alone as "media", or, with a
// `mediaSource`, as "media-size-name" beside "media-source" in "media-col".
// Fails with `invalid print option "NAME": ...` for the first option whose
// value has the wrong form.
Result<std::vector<ipp::Attribute>> JobTemplate(const PrintOptions& o);

}  // namespace qv::printer
