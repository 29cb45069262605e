// A print's timeline and the printer's history as the API gives them to the
// operator, read one kind at a time, for the tests that look at what the
// server recorded.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "codec/source.h"
#include "e2e/harness.h"

namespace halvora::e2e {

inline std::string text_of(const codec::Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The events of `kind` a history read at `target` answers, oldest first;
// none when it fails.
inline std::vector<codec::Value> history_events(const System& system, const std::string& target,
                                                std::string_view kind) {
  auto history = system.api("GET", target);
  if (!history || history->status != 200) return {};
  const codec::Value answer = history->json();
  const codec::Value* events = answer.find("events");
  if (!events || !events->is_array()) return {};
  std::vector<codec::Value> found;
  for (const codec::Value& event : events->as_array()) {
    if (text_of(event.find("kind")) == kind) found.push_back(event);
  }
  std::ranges::reverse(found);
  return found;
}

// The print's events of `kind`, oldest first.
inline std::vector<codec::Value> print_events(const System& system, const std::string& print_id,
                                              std::string_view kind) {
  return history_events(system, fmt::format("/v1/prints/{}/history?limit=1000", print_id), kind);
}

// The printer's history's events of `kind`, oldest first.
inline std::vector<codec::Value> printer_events(const System& system, std::string_view kind) {
  return history_events(system, fmt::format("/v1/history?kinds={}&limit=1000", kind), kind);
}

// How many documents of `kind` the notify receiver was posted.
inline std::size_t told_count(const Peer& receiver, std::string_view kind) {
  std::size_t count = 0;
  for (const codec::Value& request : receiver.requests()) {
    const codec::Value* body = request.find("body");
    if (!body || !body->is_string()) continue;
    auto document = codec::parse(body->as_string());
    if (document && document->is_object() && text_of(document->find("kind")) == kind) ++count;
  }
  return count;
}

}  // namespace halvora::e2e
