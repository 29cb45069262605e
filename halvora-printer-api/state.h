// What the printer is doing. A state text the printer reports that maps to
// none of the known states is carried unchanged as `unknown`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {

class PrinterState {
 public:
  // In declaration order, which the reader's refusals list.
  enum class Kind { kOperational, kPaused, kPrinting, kCancelling, kError, kOffline, kUnknown };

  static PrinterState operational() { return PrinterState(Kind::kOperational, {}); }
  static PrinterState paused() { return PrinterState(Kind::kPaused, {}); }
  static PrinterState printing() { return PrinterState(Kind::kPrinting, {}); }
  static PrinterState cancelling() { return PrinterState(Kind::kCancelling, {}); }
  static PrinterState error() { return PrinterState(Kind::kError, {}); }
  static PrinterState offline() { return PrinterState(Kind::kOffline, {}); }
  static PrinterState unknown(std::string text) {
    return PrinterState(Kind::kUnknown, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The printer's own text of an `unknown` state; empty otherwise.
  const std::string& text() const { return text_; }

  // The JSON name of a known state ("paused"); none for `unknown`.
  std::optional<std::string_view> plain_name() const;

  // "Paused", or for an unknown state `Unknown("Booting")` with the text quoted.
  std::string debug() const;

  // "paused", or {"unknown": text}.
  codec::Node to_json() const;
  // The forms `to_json` gives, and a known state as {"paused": null}.
  static codec::Read<PrinterState> read(codec::Source& source);

  friend bool operator==(const PrinterState&, const PrinterState&) = default;

 private:
  PrinterState(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// A printer on its way from one state to another, as its own words for its
// state tell: "starting", "pausing", "resuming" or "cancelling". A printer
// still pausing reads `paused`, and one starting or resuming `printing`, so
// the state alone cannot say.
std::optional<std::string_view> passing_word(const PrinterState& state,
                                             const std::optional<std::string>& text);

// The word a person is told: the passing word, else the state's name
// ("paused"), else the printer's own text of a state it is alone in naming.
std::string state_word(const PrinterState& state, const std::optional<std::string>& text);

}  // namespace halvora
