// The operator credential at start: the files in the state directory that
// concern it are put in order (a stray client settings file removed, a
// legacy plaintext credential turned into its verifier), then the credential
// the server admits is chosen.
#pragma once

#include <string>
#include <vector>

#include "halvora-server/start/agent.h"
#include "halvora-server/start/config.h"
#include "halvora-server/credentials/credential.h"

namespace halvora_server {

struct SettledCredential {
  OperatorCredential credential;
  // The start-up warnings, in the order raised.
  std::vector<std::string> warnings;
};

StartResult<SettledCredential> operator_credential(const ServerConfig& config);

}  // namespace halvora_server
