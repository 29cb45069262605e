/*
 * Names printer states, writes and reads their JSON, and picks the word shown to a person. The
 * numeric value of Kind indexes the name tables and is also what the reader casts its chosen index
 * back to, so tables and enum must keep one order. The unknown state stands apart: it carries text
 * and is handled before a table is indexed.
 */
#include "halvora-printer-api/state.h"

#include <fmt/format.h>

#include <array>

#include "codec/refusal.h"

namespace halvora {
namespace {

// Kept in the order of Kind: kPaused is 1 and finds "paused" at index 1. Only "unknown" is a
// newtype, since it alone holds a value.
constexpr codec::Variant kVariants[] = {
    {"operational"},
    {"paused"},
    {"printing"},
    {"cancelling"},
    {"error"},
    {"offline"},
    {"unknown", codec::VariantForm::kNewtype},
};
constexpr codec::ChoiceShape kShape{kVariants};

// Has no entry for kUnknown, whose index 6 would be past the end; debug() returns before reaching
// it.
constexpr std::array<std::string_view, 6> kDebugNames = {"Operational", "Paused", "Printing",
                                                         "Cancelling",  "Error",  "Offline"};

std::size_t index_of(PrinterState::Kind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

std::optional<std::string_view> PrinterState::plain_name() const {
  if (kind_ == Kind::kUnknown) return std::nullopt;
  return kVariants[index_of(kind_)].name;
}

std::string PrinterState::debug() const {
  if (kind_ == Kind::kUnknown) return fmt::format("Unknown({})", codec::quote_literal(text_));
  return std::string(kDebugNames[index_of(kind_)]);
}

codec::Node PrinterState::to_json() const {
  if (kind_ == Kind::kUnknown) return codec::Node::object().add("unknown", text_);
  return codec::Node(kVariants[index_of(kind_)].name);
}

// The callback fills `text` for the newtype; a known state leaves it empty, as the factories do,
// so a state read back equals one built directly.
codec::Read<PrinterState> PrinterState::read(codec::Source& source) {
  std::string text;
  auto chosen = source.choice(kShape, [&](std::size_t, std::size_t, codec::Source& value) {
    return codec::assign(text, value.string());
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return PrinterState(static_cast<Kind>(*chosen), std::move(text));
}

std::optional<std::string_view> passing_word(const PrinterState& state,
                                             const std::optional<std::string>& text) {
  using K = PrinterState::Kind;
  // Cancelling is a state of its own, so it needs no text and is settled before the check for
  // absent text.
  if (state.kind() == K::kCancelling) return "cancelling";
  if (!text) return std::nullopt;
  // State and word must both match, case included: printing with "Pausing" yields nothing.
  if (state.kind() == K::kPaused && *text == "Pausing") return "pausing";
  if (state.kind() == K::kPrinting && *text == "Resuming") return "resuming";
  if (state.kind() == K::kPrinting && *text == "Starting") return "starting";
  return std::nullopt;
}

// plain_name() is empty only for an unknown state, so the last line returns the printer's text
// unchanged.
std::string state_word(const PrinterState& state, const std::optional<std::string>& text) {
  if (auto passing = passing_word(state, text)) return std::string(*passing);
  if (auto name = state.plain_name()) return std::string(*name);
  return state.text();
}

}  // namespace halvora
