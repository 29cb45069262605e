/*
 * Words each case of `CoreError` as one sentence: `message` visits the variant with `Sentence`,
 * which quotes the inner error's own message where there is one.
 */
#include "halvora-core/error.h"

#include <fmt/format.h>

namespace halvora {
namespace {

// `std::visit` needs an overload for every alternative, so a case added to `Variant` without one
// here does not compile.
struct Sentence {
  std::string operator()(const CoreError::Store& e) const {
    return fmt::format("the store failed: {}", e.error.message());
  }
  std::string operator()(const CoreError::Printer& e) const {
    return fmt::format("the printer failed: {}", e.error.message());
  }
  std::string operator()(const CoreError::Vision& e) const {
    return fmt::format("the vision port failed: {}", e.error.message());
  }
  std::string operator()(const CoreError::Supervision& e) const {
    return fmt::format("the supervisor failed: {}", e.error.message());
  }
  std::string operator()(const CoreError::UnknownPrint& e) const {
    return fmt::format("there is no print {}", e.print_id.to_string());
  }
  std::string operator()(const CoreError::Unrepresentable& e) const {
    return fmt::format("a value is not representable: {}", e.detail);
  }
  std::string operator()(const CoreError::Stopping&) const {
    return std::string(kStoppingSentence);
  }
  // The suggested id is minted while the message is worded and is no part of the error.
  std::string operator()(const CoreError::PrintIdTaken& e) const {
    return fmt::format(
        "print {} is on the record already, and with no print open a start opens a new print "
        "under the id it names: give an id no print has, such as {}",
        e.print_id.to_string(), PrintId::mint().to_string());
  }
  std::string operator()(const CoreError::PrintStillOpen& e) const {
    const std::string id = e.open.to_string();
    return fmt::format(
        "print {0} is still open ({1}), and no other print starts while one is: cancel it "
        "(`halvora cancel --print-id {0} --actor operator --reason '...'`) or wait for it to end, "
        "then start again",
        id, e.state);
  }
};

}  // namespace

// A `WriteError` has no case of its own: only its text is kept, under `Unrepresentable`.
CoreError::CoreError(const WriteError& e)
    : cause(Unrepresentable{fmt::format("an event payload would not render: {}", e.message())}) {}

bool CoreError::is_full() const {
  // Null for every case but `Store`, so the inner cause is read only when there is one.
  const auto* store = std::get_if<Store>(&cause);
  return store != nullptr && std::holds_alternative<StoreError::Full>(store->error.cause);
}

std::string CoreError::message() const { return std::visit(Sentence{}, cause); }

}  // namespace halvora
