// The error of every core operation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "halvora-core/store.h"
#include "halvora-printer-api/port.h"
#include "halvora-supervisor-api/access.h"
#include "halvora-types/ids.h"
#include "halvora-types/reported.h"
#include "halvora-vision-api/port.h"

namespace halvora {

// What a request cut off by the server's stop is answered (503): the client
// is to ask again once the server is back.
inline constexpr std::string_view kStoppingSentence =
    "the server is stopping; ask again once it is back";

struct CoreError {
  struct Store {
    StoreError error;
    friend bool operator==(const Store&, const Store&) = default;
  };
  struct Printer {
    PrinterError error;
    friend bool operator==(const Printer&, const Printer&) = default;
  };
  struct Vision {
    VisionError error;
    friend bool operator==(const Vision&, const Vision&) = default;
  };
  struct Supervision {
    SupervisorError error;
    friend bool operator==(const Supervision&, const Supervision&) = default;
  };
  struct UnknownPrint {
    PrintId print_id;
    friend bool operator==(const UnknownPrint&, const UnknownPrint&) = default;
  };
  struct Unrepresentable {
    std::string detail;
    friend bool operator==(const Unrepresentable&, const Unrepresentable&) = default;
  };
  // A wait the server's stop ended before it was over.
  struct Stopping {
    friend bool operator==(const Stopping&, const Stopping&) = default;
  };
  // A start that opens a print named an id a print already has.
  struct PrintIdTaken {
    PrintId print_id;
    friend bool operator==(const PrintIdTaken&, const PrintIdTaken&) = default;
  };

  // A start that names another id than the print still open: `state` is the
  // word for the open print's state ("printing", "pausing").
  struct PrintStillOpen {
    PrintId open;
    std::string state;
    friend bool operator==(const PrintStillOpen&, const PrintStillOpen&) = default;
  };

  using Variant =
      std::variant<Store, Printer, Vision, Supervision, UnknownPrint, Unrepresentable, Stopping,
                   PrintIdTaken, PrintStillOpen>;

  // Each inner error converts into its case.
  CoreError(StoreError e) : cause(Store{std::move(e)}) {}          // NOLINT: implicit by design
  CoreError(PrinterError e) : cause(Printer{std::move(e)}) {}      // NOLINT
  CoreError(VisionError e) : cause(Vision{std::move(e)}) {}        // NOLINT
  CoreError(SupervisorError e) : cause(Supervision{std::move(e)}) {}  // NOLINT
  // "an event payload would not render: {}".
  CoreError(const WriteError& e);  // NOLINT
  CoreError(UnknownPrint e) : cause(e) {}                          // NOLINT
  CoreError(Unrepresentable e) : cause(std::move(e)) {}            // NOLINT
  CoreError(Stopping e) : cause(e) {}                              // NOLINT
  CoreError(PrintIdTaken e) : cause(e) {}                          // NOLINT
  CoreError(PrintStillOpen e) : cause(std::move(e)) {}             // NOLINT

  Variant cause;

  // Whether the store refused a write for lack of room: a read that would
  // also have written answers what is stored instead.
  bool is_full() const;

  // "the store failed: {}", "the printer failed: {}", "the vision port failed:
  // {}", "the supervisor failed: {}", "there is no print {}", "a value is not
  // representable: {}", `kStoppingSentence`, for a taken print id what to
  // give instead, and for a print still open which one and what to do.
  std::string message() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// The error of a result whose error converts into the core's.
template <class T, class E>
std::unexpected<CoreError> core_error(const std::expected<T, E>& result) {
  return std::unexpected(CoreError(result.error()));
}

}  // namespace halvora
