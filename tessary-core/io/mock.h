// A mocked run's one-shot hook: wired into each selected tool before the run
// and taken out again afterwards, leaving the project as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/run_report.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/detect.h"
#include "tessary-core/io/environment.h"
#include "tessary-core/io/hooks.h"

namespace tessary {

// What a run asks of the mock: a rules file, a spy file, or both.
struct MockRequest {
  std::optional<std::filesystem::path> rules;
  std::optional<std::filesystem::path> spy_file;
};

// Where a mocked run records what it must put back in `project`, so that the
// next run there puts back what a run that was killed left behind: under the
// user's private state, keyed by the project, never in the project itself.
// None without a state directory.
std::optional<std::filesystem::path> mock_marker_path(const std::filesystem::path& project,
                                                      const Environment& env);

class MockWiring {
 public:
  MockWiring(MockWiring&& other) noexcept;
  MockWiring& operator=(MockWiring&&) = delete;
  // A wiring that was never finished is taken down here, on every way out of
  // a run.
  ~MockWiring();

  // The arguments the tool's command line gains; empty when none.
  std::vector<std::string> extra_args_for(std::string_view base_id) const;

  // Puts the project back, removes the temporary settings files, and hands
  // over what the run report shows. Failures are warnings.
  MockReport finish() &&;

 private:
  friend std::expected<std::optional<MockWiring>, TessaryError> setup_mock(
      const MockRequest&, std::span<const HarnessIdentity>, const std::filesystem::path&,
      const BinOverrides&, const Environment&);
  MockWiring() = default;
  void take_down();

  HookSnapshot snapshot_;
  std::vector<std::filesystem::path> temporary_settings_;
  std::optional<std::filesystem::path> marker_;
  std::optional<std::string> spy_file_;
  std::optional<codec::Value> rules_;
  std::map<std::string, std::vector<std::string>, std::less<>> extra_args_;
  bool active_ = false;
};

// No wiring when the request names neither file. Every refusal comes before
// anything is written; a failure part-way puts back what was written.
std::expected<std::optional<MockWiring>, TessaryError> setup_mock(
    const MockRequest& request, std::span<const HarnessIdentity> selected,
    const std::filesystem::path& workdir, const BinOverrides& overrides, const Environment& env);

// A marker left by a run that was killed: its snapshot put back, its
// temporary files removed, the marker removed. Only the tool hook files of
// the project and the mock's own temporary files are touched, with modes
// within 0777. False when there was none, or its run is still going.
bool restore_abandoned_mock(const std::filesystem::path& workdir, const Environment& env);

}  // namespace tessary
