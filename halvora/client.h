// One operation command performed: settings resolved, the request sent, and
// the answer turned into rendered output, a sentence for what the user must
// act on, and an outcome code.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "halvora/config.h"
#include "halvora/failure.h"
#include "halvora/parse.h"

namespace halvora::client {

// What an answer the client could read becomes.
struct Produced {
  std::optional<std::string> note;  // for standard error
  codec::Value answer;
  Code code = Code::kDone;
};

Outcome perform(const OperationCall& call);
Outcome perform(const OperationCall& call, const config::Places& places);

// `settings_file` is where a 401's sentence tells the user to put a credential.
std::expected<Produced, Failure> produce(const OperationCall& call,
                                         const config::ClientSettings& settings,
                                         std::string_view settings_file);

// Nothing on standard output; "halvora: " and the message on standard error.
Outcome refusal(const Failure& failure);

// The sentence for a spool or filament refusal, or for a bounded change that
// could not be set back; none for the other policy refusals.
std::optional<std::string> spool_note(std::string_view reason, const codec::Value& details);

}  // namespace halvora::client
