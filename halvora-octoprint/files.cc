/*
 * Reads OctoPrint's file entries and listings into payload structs, then turns those into
 * FileFacts. The work has two stages: the read functions check the document's structure and pass
 * on the first error, while facts() and printed() consume the payload and judge its values. Each
 * record callback receives a field's index in its kFields table, so the order of a table and the
 * cases of its callback must change together. Filament figures and last prints that cannot be used
 * are left out without refusing the file.
 */
#include "halvora-octoprint/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ranges>

#include "halvora-octoprint/convert.h"
#include "halvora-octoprint/reading.h"

namespace halvora::octoprint {
namespace {

using codec::Field;
using codec::Presence;
using codec::RecordShape;
using codec::Source;
using codec::Status;

// Dates at or beyond this magnitude are no instants OctoPrint could have stamped.
constexpr double kMaxDate = 1e15;

// --- ToolFilamentPayload --------------------------------------------------------
struct ToolFilamentPayload {
  std::optional<double> length;
  std::optional<double> volume;
};

constexpr Field kToolFilamentFields[] = {{"length", Presence::kDefaulted},
                                         {"volume", Presence::kDefaulted}};
constexpr RecordShape kToolFilamentShape{"struct ToolFilamentPayload", kToolFilamentFields, true};

codec::Read<ToolFilamentPayload> read_tool_filament(Source& source) {
  return read_record<ToolFilamentPayload>(
      source, kToolFilamentShape,
      [](ToolFilamentPayload& payload, std::size_t field, Source& value) {
        // Both branches are members of the same type, so the conditional yields the member itself
        // and the value is written into the payload.
        return maybe(field == 0 ? payload.length : payload.volume, value, read_f64);
      });
}

// The finite test is there for infinity, since NaN already fails the comparison. A negative zero
// compares equal to zero and passes, which is why filament_of adds 0.0 to the length.
bool usable(const std::optional<double>& figure) {
  return figure && std::isfinite(*figure) && *figure >= 0;
}

// --- The file documents -------------------------------------------------------
constexpr Field kLastPrintFields[] = {{"date", Presence::kDefaulted},
                                      {"success", Presence::kDefaulted}};
constexpr RecordShape kLastPrintShape{"struct LastPrintPayload", kLastPrintFields, true};

codec::Read<LastPrintPayload> read_last_print(Source& source) {
  return read_record<LastPrintPayload>(
      source, kLastPrintShape, [](LastPrintPayload& last, std::size_t field, Source& value) {
        if (field == 0) return maybe(last.date, value, read_f64);
        return maybe(last.success, value, read_bool);
      });
}

constexpr Field kPrintsFields[] = {{"success", Presence::kDefaulted},
                                   {"failure", Presence::kDefaulted},
                                   {"last", Presence::kDefaulted}};
constexpr RecordShape kPrintsShape{"struct PrintsPayload", kPrintsFields, true};

codec::Read<PrintsPayload> read_prints(Source& source) {
  return read_record<PrintsPayload>(source, kPrintsShape,
                                    [](PrintsPayload& prints, std::size_t field, Source& value) {
                                      switch (field) {
                                        case 0:
                                          return maybe(prints.success, value, read_i64);
                                        case 1:
                                          return maybe(prints.failure, value, read_i64);
                                        default:
                                          return maybe(prints.last, value, read_last_print);
                                      }
                                    });
}

constexpr Field kRefsFields[] = {{"download", Presence::kDefaulted}};
constexpr RecordShape kRefsShape{"struct RefsPayload", kRefsFields, true};

// Gives an empty optional when the record has no download text. A link of any form is accepted
// here, because DownloadLink::from sorts the ones to follow from the others and does not fail.
codec::Read<std::optional<DownloadLink>> read_refs(Source& source) {
  std::optional<DownloadLink> download;
  auto done = source.record(kRefsShape, [&](std::size_t, Source& value) -> Status {
    std::optional<std::string> text;
    auto read = codec::optional(text, value, [](Source& s) { return s.string(); });
    if (!read) return read;
    if (text) download = DownloadLink::from(std::move(*text));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return download;
}

constexpr Field kAnalysisFields[] = {{"filament", Presence::kDefaulted}};
constexpr RecordShape kAnalysisShape{"struct AnalysisPayload", kAnalysisFields, true};

// The filament object is kept as a free value because its member names vary with the tool number;
// filament_of interprets them later.
codec::Read<std::optional<codec::Value::Object>> read_analysis(Source& source) {
  return read_record<std::optional<codec::Value::Object>>(
      source, kAnalysisShape, [](auto& filament, std::size_t, Source& value) {
        return maybe(filament, value, read_free_object);
      });
}

// Listed in the order of Origin's enumerators; keep the two in step.
constexpr codec::Variant kOriginVariants[] = {{"local"}, {"sdcard"}};

// The indexes are the cases of FilePayload::read: 0 is name, 6 is refs, and children falls to the
// default. A field inserted in the middle shifts every case after it.
constexpr Field kFileFields[] = {
    {"name"},
    {"origin"},
    {"type", Presence::kDefaulted},
    {"size", Presence::kDefaulted},
    {"gcodeAnalysis", Presence::kDefaulted},
    {"prints", Presence::kDefaulted},
    {"refs", Presence::kDefaulted},
    {"children", Presence::kDefaulted},
};
constexpr RecordShape kFileShape{"struct FilePayload", kFileFields, true};

constexpr Field kListingFields[] = {{"files"}};
constexpr RecordShape kListingShape{"struct ListingPayload", kListingFields, true};

// Calls FilePayload::read, which calls this again for children, so folders are read to any depth.
// One entry that cannot be read fails the whole list.
codec::Read<std::vector<FilePayload>> read_entries(Source& source) {
  std::vector<FilePayload> entries;
  auto done = source.seq([&](std::size_t, Source& value) -> Status {
    auto entry = FilePayload::read(value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return entries;
}

// A last print needs both its date and its outcome; with either missing, or a date out of range,
// the file is reported without one.
std::optional<LastPrint> last_print_of(const std::optional<PrintsPayload>& prints) {
  if (!prints || !prints->last) return std::nullopt;
  const LastPrintPayload& last = *prints->last;
  if (!last.date || !last.success) return std::nullopt;
  if (!std::isfinite(*last.date) || !(std::fabs(*last.date) < kMaxDate)) return std::nullopt;
  // Kept to its fraction: rounded to a second, the finish of the print
  // before could read as after the next one opened, and end it "completed".
  const double seconds = std::floor(*last.date);
  // Flooring keeps the remainder from going negative, as the unsigned cast needs: 12.25 gives 12 s
  // and 250000000 ns, and -0.25 gives -1 s and 750000000 ns.
  auto at = Timestamp::from_unix(convert::whole(seconds),
                                 static_cast<std::uint32_t>(convert::whole((*last.date - seconds) * 1e9)));
  if (!at) return std::nullopt;
  return LastPrint{.at = *at, .succeeded = *last.success};
}

// Byte order, unsigned.
bool byte_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

std::vector<ToolFilament> filament_of(const codec::Value::Object& filament) {
  std::vector<ToolFilament> tools;
  // The object is held in byte order of its names already.
  for (const auto& [name, value] : filament) {
    const auto tool = tool_number(name, UINT32_MAX);
    if (!tool) continue;
    auto payload = codec::from_value(value, read_tool_filament);
    // A member that cannot be read, or whose length is unusable, drops that tool alone. An
    // unusable volume drops only the volume.
    if (!payload || !usable(payload->length)) continue;
    tools.push_back(ToolFilament{
        .tool = static_cast<std::int64_t>(*tool),
        .length_mm = *payload->length + 0.0,  // a negative zero reads as zero
        .volume_cm3 = usable(payload->volume) ? payload->volume : std::nullopt,
    });
  }
  // Needed because byte order puts "tool10" before "tool2".
  std::ranges::stable_sort(tools, {}, &ToolFilament::tool);
  return tools;
}

DownloadLink DownloadLink::from(std::string text) {
  std::string_view candidate = text;
  if (const std::size_t scheme = candidate.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = candidate.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    candidate = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Refuses the space as well as control characters, since a space would end the path in a request
  // line. Bytes from 0x80 up pass.
  const bool plain = std::ranges::none_of(candidate, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x21 || b == 0x7F;
  });
  if (candidate.starts_with('/') && plain) return DownloadLink{true, std::string(candidate)};
  // The candidate is a view into text, so text may be moved only here, where the view is no longer
  // used.
  return DownloadLink{false, std::move(text)};
}

codec::Read<FilePayload> FilePayload::read(Source& source) {
  std::optional<FileName> name;
  Origin origin = Origin::kLocal;
  bool folder = false;
  std::optional<std::int64_t> size;
  // The outer optional says whether the analysis was given, the inner one whether it named a
  // filament object. The return below folds both kinds of absence into one; refs works the same
  // way.
  std::optional<std::optional<codec::Value::Object>> analysis;
  std::optional<PrintsPayload> prints;
  std::optional<std::optional<DownloadLink>> refs;
  std::vector<FilePayload> children;
  auto done = source.record(kFileShape, [&](std::size_t field, Source& value) -> Status {
    switch (field) {
      case 0:
        return codec::assign(name, FileName::read(value));
      case 1:
        return codec::assign(origin, codec::read_name<Origin>(value, kOriginVariants));
      case 2: {
        auto type = value.string();
        if (!type) return std::unexpected(std::move(type.error()));
        // Any other type, or none at all, leaves the entry a file.
        folder = *type == "folder";
        return {};
      }
      case 3:
        return maybe(size, value, read_i64);
      case 4:
        return maybe(analysis, value, read_analysis);
      case 5:
        return maybe(prints, value, read_prints);
      case 6:
        return maybe(refs, value, read_refs);
      default:
        return codec::assign(children, read_entries(value));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // The name is dereferenced without a check: its field is not marked kDefaulted, so this relies
  // on record() having failed when it is missing.
  return FilePayload{
      .name = std::move(*name),
      .origin = origin,
      .folder = folder,
      .size = size,
      .filament = analysis ? std::move(*analysis) : std::nullopt,
      .prints = std::move(prints),
      .download = refs ? std::move(*refs) : std::nullopt,
      .children = std::move(children),
  };
}

std::expected<FileFacts, std::string> FilePayload::facts() && {
  if (folder) return std::unexpected(fmt::format("{} is a folder rather than a file", name.text()));
  // Missing tallies count as zero, whether the whole prints record is absent or just one figure.
  const std::int64_t successes = prints ? prints->success.value_or(0) : 0;
  const std::int64_t failures = prints ? prints->failure.value_or(0) : 0;
  if ((size && *size < 0) || successes < 0 || failures < 0) {
    return std::unexpected(fmt::format(
        "{} carries a negative size or tally: size {}, {} succeeded, {} failed", name.text(),
        size ? fmt::format("Some({})", *size) : std::string("None"), successes, failures));
  }
  // Filament stays absent when the analysis named no such object, but is an empty list when it
  // named one without a usable tool.
  return FileFacts{
      .name = std::move(name),
      .origin = origin == Origin::kLocal ? "local" : "sdcard",
      .size_bytes = size,
      .filament = filament ? std::optional(filament_of(*filament)) : std::nullopt,
      .successes = successes,
      .failures = failures,
      .last_print = last_print_of(prints),
  };
}

codec::Read<ListingPayload> ListingPayload::read(Source& source) {
  return read_record<ListingPayload>(source, kListingShape,
                                     [](ListingPayload& listing, std::size_t, Source& value) {
                                       return codec::assign(listing.files, read_entries(value));
                                     });
}

std::expected<std::vector<FileFacts>, std::string> ListingPayload::printed() && {
  std::vector<FileFacts> printed;
  // From the last entry back, so the refusal reported and the order of
  // same-named files are those of a walk taking the last entry first.
  for (FilePayload& entry : std::views::reverse(files)) {
    // Folders are skipped first because facts() would refuse them and so end the walk. Their
    // children are not visited.
    if (entry.folder || !entry.prints) continue;
    auto facts = std::move(entry).facts();
    if (!facts) return std::unexpected(std::move(facts.error()));
    printed.push_back(std::move(*facts));
  }
  // Stable, so entries equal in origin and name keep the order of the walk above, the later one in
  // the listing first.
  std::ranges::stable_sort(printed, [](const FileFacts& a, const FileFacts& b) {
    if (a.origin != b.origin) return byte_less(a.origin, b.origin);
    return byte_less(a.name.text(), b.name.text());
  });
  return printed;
}

}  // namespace halvora::octoprint
