// A run's named session: which harness the name is bound to and whether the
// run continues its stored conversation, and storing the tool's session id
// afterwards.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "tessary-core/domain/run_report.h"
#include "tessary-core/domain/session.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/environment.h"
#include "tessary-core/io/run.h"

namespace tessary {

struct SessionWiring {
  std::filesystem::path store;
  std::filesystem::path file;
  std::string name;
  HarnessIdentity anchor;
  std::optional<SessionRecord> stored;      // when it exists and is resumable
  std::optional<std::string> stored_token;  // the tool's id, when the run continues it
  std::filesystem::path working_dir;

  bool continuing() const { return stored_token.has_value(); }
};

// `session_dir` is the request's, else the configuration's.
std::expected<std::optional<SessionWiring>, TessaryError> setup_session(
    const RunRequest& request, const std::optional<std::filesystem::path>& session_dir,
    std::span<const std::string> selectors, bool batch, bool fallback,
    const std::filesystem::path& working_dir, bool control, const Environment& env);

// Stores the session id the answering result reported, unless the tool
// refused the run before answering (not signed in, not installed, an
// untrusted directory); problems are warnings.
std::optional<SessionReport> finalize_session(const std::optional<SessionWiring>& wiring,
                                              const RunResult* answering, bool plan);

}  // namespace tessary
