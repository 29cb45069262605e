// What the action request road answers: the stored action, the intervention
// it opened, and how the printer took the command.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "halvora-core/records/action.h"
#include "halvora-core/records/intervention.h"
#include "halvora-printer-api/port.h"
#include "halvora-types/event.h"

namespace halvora {

// The printer's answer to a decided action.
struct Execution {
  struct NotCommanded {  // the policy refused it
    friend bool operator==(const NotCommanded&, const NotCommanded&) = default;
  };
  struct CarriedOut {
    friend bool operator==(const CarriedOut&, const CarriedOut&) = default;
  };

  std::variant<NotCommanded, CarriedOut, PrinterError> answer;

  bool carried_out() const { return std::holds_alternative<CarriedOut>(answer); }
  // The printer's refusal, when it refused.
  const PrinterError* refusal() const { return std::get_if<PrinterError>(&answer); }

  friend bool operator==(const Execution&, const Execution&) = default;
};

// A decided action as recorded and, when accepted, carried out.
struct Issued {
  ActionRecord record;
  Execution execution;
};

struct ActionOutcome {
  ActionRecord record;
  std::optional<Intervention> intervention;
  Execution execution;
  // An acknowledgement recorded for a print that had ended before it came
  // says so, in words.
  std::optional<std::string> print_ended{};
};

namespace actions {
// The source of the events an actor's request raises: "agent", "operator" or "system".
EventSource source_of(const Actor& actor);
// Whether an operator's request of this kind, carried out, is a person's
// answer to a print that waits: a resume or a cancel, and nothing else.
bool answers_a_wait(ActionKind kind);
}  // namespace actions

}  // namespace halvora
