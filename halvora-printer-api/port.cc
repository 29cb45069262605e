/*
 * Turns a printer failure into a sentence and sorts failures by whether the printer gave a usable
 * answer. Both work from the alternative held in `cause` alone, so they need no state of their
 * own.
 */
#include "halvora-printer-api/port.h"

#include <fmt/format.h>

namespace halvora {
namespace {

// std::visit needs an overload for each alternative of `cause`, so adding an alternative without a
// sentence here fails to compile.
struct Sentence {
  std::string operator()(const PrinterError::Unreachable& e) const {
    return fmt::format("the printer is unreachable: {}", e.detail);
  }
  std::string operator()(const PrinterError::CredentialsRefused& e) const {
    return fmt::format("the printer refused the credentials: {}", e.answer);
  }
  std::string operator()(const PrinterError::Refused& e) const {
    return fmt::format("the printer refused the request with {}: {}", e.status, e.answer);
  }
  std::string operator()(const PrinterError::InvalidState& e) const {
    return fmt::format("the printer is not in a state this is valid from: {}", e.answer);
  }
  std::string operator()(const PrinterError::Unsupported& e) const {
    return fmt::format("this printer has no {}", e.adjustable.to_string());
  }
  std::string operator()(const PrinterError::Unreadable& e) const {
    return fmt::format("the printer answered something unreadable: {}", e.detail);
  }
};

}  // namespace

std::string PrinterError::message() const { return std::visit(Sentence{}, cause); }

// A Refused with status 500 gives false: the printer did answer.
bool PrinterError::unanswered() const {
  return std::holds_alternative<Unreachable>(cause) || std::holds_alternative<CredentialsRefused>(cause);
}

}  // namespace halvora
