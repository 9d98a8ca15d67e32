#include "printer/print_options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

namespace qv::printer {

namespace {

Error Invalid(std::string_view option, std::string_view why) {
  return Error::New("invalid print option \"" + std::string(option) + "\": " + std::string(why));
}

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An IPP keyword as printers use them: lower-case letters, digits, '-', '_'
// and '.', starting with a letter or digit, at most 255 bytes.
bool IsKeyword(std::string_view s) {
  if (s.empty() || s.size() > 255 || !IsLowerAlnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsLowerAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A decimal with an optional fraction: "210", "8.5", "4.125".
bool IsDimension(std::string_view s) {
  const auto dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(whole) && (dot == std::string_view::npos || digits(fraction));
}

// A PWG 5101.1 self-describing media name: class, size name and dimensions
// joined by '_', "iso_a4_210x297mm", "na_letter_8.5x11in",
// "na_number-10_4.125x9.5in".
bool IsMediaName(std::string_view s) {
  if (!IsKeyword(s)) return false;
  const auto first = s.find('_');
  const auto last = s.rfind('_');
  if (first == std::string_view::npos || first == last || first == 0 || last == first + 1) return false;
  std::string_view dims = s.substr(last + 1);
  if (dims.size() < 2) return false;
  const std::string_view unit = dims.substr(dims.size() - 2);
  if (unit != "mm" && unit != "in") return false;
  dims.remove_suffix(2);
  const auto x = dims.find('x');
  return x != std::string_view::npos && IsDimension(dims.substr(0, x)) && IsDimension(dims.substr(x + 1));
}

// "1-3,5" as ranges: positive, ascending and not overlapping (RFC 8011 5.2.7).
bool ParseRanges(std::string_view s, std::vector<std::pair<std::int32_t, std::int32_t>>& out) {
  std::int64_t previous = 0;
  std::size_t at = 0;
  auto number = [&](std::int64_t& n) {
    const std::size_t start = at;
    n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 10) n = n * 10 + (s[at++] - '0');
    return at > start && n >= 1 && n <= INT32_MAX;
  };
  for (;;) {
    std::int64_t lower = 0, upper = 0;
    if (!number(lower)) return false;
    upper = lower;
    if (at < s.size() && s[at] == '-') {
      ++at;
      if (!number(upper) || upper < lower) return false;
    }
    if (lower <= previous) return false;
    previous = upper;
    out.emplace_back(static_cast<std::int32_t>(lower), static_cast<std::int32_t>(upper));
    if (at == s.size()) return true;
    if (s[at++] != ',') return false;
  }
}

}  // namespace

Result<std::vector<ipp::Attribute>> JobTemplate(const PrintOptions& o) {
  using ipp::Attribute;
  using ipp::Value;
  std::vector<Attribute> out;
  auto fail = [](Error e) { return Result<std::vector<Attribute>>{{}, std::move(e)}; };
  auto keyword = [](const char* name, const std::string& v) { return Attribute{name, {Value{ipp::kKeyword, v}}}; };

  if (o.Copies) {
    if (*o.Copies < 1 || *o.Copies > 9999) return fail(Invalid("copies", "must be 1 to 9999"));
    out.push_back(Attribute{"copies", {ipp::Integer(ipp::kInteger, static_cast<std::int32_t>(*o.Copies))}});
  }
  if (o.Sides) {
    if (*o.Sides != "one-sided" && *o.Sides != "two-sided-long-edge" && *o.Sides != "two-sided-short-edge") {
      return fail(Invalid("sides", "must be one-sided, two-sided-long-edge or two-sided-short-edge"));
    }
    out.push_back(keyword("sides", *o.Sides));
  }
  if (o.Media && !IsMediaName(*o.Media)) {
    return fail(Invalid("media", "must be a PWG media name such as iso_a4_210x297mm or na_letter_8.5x11in"));
  }
  if (o.MediaSource) {
    if (!IsKeyword(*o.MediaSource)) return fail(Invalid("mediaSource", "must be a keyword such as tray-1 or main"));
    // The tray goes inside media-col, and the size with it (a printer takes
    // either "media" or "media-col", not both).
    Attribute col{"media-col", {Value{ipp::kBegCollection, ""}}};
    auto member = [&](const char* name, const std::string& v) {
      col.values.push_back(Value{ipp::kMemberAttrName, name});
      col.values.push_back(Value{ipp::kKeyword, v});
    };
    if (o.Media) member("media-size-name", *o.Media);
    member("media-source", *o.MediaSource);
    col.values.push_back(Value{ipp::kEndCollection, ""});
    out.push_back(std::move(col));
  } else if (o.Media) {
    out.push_back(keyword("media", *o.Media));
  }
  if (o.Orientation) {
    static const char* const kOrientations[] = {"portrait", "landscape", "reverse-landscape", "reverse-portrait"};
    const auto* found = std::find(std::begin(kOrientations), std::end(kOrientations), *o.Orientation);
    if (found == std::end(kOrientations)) {
      return fail(Invalid("orientation", "must be portrait, landscape, reverse-landscape or reverse-portrait"));
    }
    // orientation-requested enum: portrait 3, landscape 4, reverse-landscape 5, reverse-portrait 6.
    const auto value = static_cast<std::int32_t>(3 + (found - std::begin(kOrientations)));
    out.push_back(Attribute{"orientation-requested", {ipp::Integer(ipp::kEnum, value)}});
  }
  if (o.ColorMode) {
    static const char* const kModes[] = {"auto",    "auto-monochrome", "bi-level",         "color",
                                         "highlight", "monochrome",    "process-bi-level", "process-monochrome"};
    if (std::find(std::begin(kModes), std::end(kModes), *o.ColorMode) == std::end(kModes)) {
      return fail(Invalid("colorMode", "must be auto, auto-monochrome, bi-level, color, highlight, monochrome, "
                                       "process-bi-level or process-monochrome"));
    }
    out.push_back(keyword("print-color-mode", *o.ColorMode));
  }
  if (o.PageRanges) {
    std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
    if (!ParseRanges(*o.PageRanges, ranges)) {
      return fail(Invalid("pageRanges", "must be pages and ranges such as 1-3,5, ascending and not overlapping"));
    }
    Attribute a{"page-ranges", {}};
    for (const auto& [lower, upper] : ranges) a.values.push_back(ipp::Range(lower, upper));
    out.push_back(std::move(a));
  }
  return {std::move(out), Error()};
}

}  // namespace qv::printer
