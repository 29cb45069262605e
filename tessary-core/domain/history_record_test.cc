/*
 * Holds the history's ids, failure texts, revisions, records and lines to tables of small cases,
 * many of them one change away from a value that is accepted. Records come from two sources:
 * base_run and measured_run fill one by hand for the validity, line and index tests, while
 * record_of passes an altered ok_result through HistoryRecord::from_result. Written lines are
 * compared as whole literal texts, so member order, nulls and left-out members all count as
 * format. The helpers return fresh values and the tests share nothing but constants, so they may
 * run in any order. Refusals are compared by their exact words, which makes a changed message a
 * failing test.
 */
#include "tessary-core/domain/history_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tessary {
namespace {

// The first digit of the third group, 7, is the version and the first of the fourth, 8, carries
// the variant; the refused ids below are this text with one such part altered. Its letters a to f
// let the upper-case spelling differ from it.
constexpr std::string_view kId = "0190a6f2-7c3e-7a10-8b2c-3d4e5f607182";
// Serves the saturation cases: kMax of model time plus 1 of tool time must stay kMax, which fits a
// duration of kMax but not of kMax - 1. A sum that wrapped round would be 0 and fit both.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Dereferences the result unchecked, so the text must be one that from_str accepts; refused texts
// go to from_str directly.
HistoryId id(std::string_view text = kId) { return *HistoryId::from_str(text); }

// A finished claude-code run with no timing: valid at every revision.
HistoryRunRecord base_run() {
  HistoryRunRecord r;
  // A case that needs a member or status of a later revision has to raise this as well, or valid()
  // refuses the record for its revision.
  r.schema_version = "1.1";
  r.history_id = id();
  // A stem made of the name, the start time without punctuation and a number; `name` below repeats
  // its first part.
  r.session = "fix-20250102T030405Z-42";
  r.name = "fix";
  r.project = "/srv/app";
  r.timestamp = "2025-01-02T03:04:05Z";
  r.harness = "claude-code";
  r.prompt = "fix it";
  r.permission_mode = PermissionMode::kAuto;
  r.status = Status::kOk;
  return r;
}

// A measured run: started and finished, model 60 ms and tool 40 ms of 100.
HistoryRunRecord measured_run() {
  // 60 + 40 equals the duration exactly, the largest sum that is allowed. Raising the tool time to
  // 50 gives 110 of 100 and is enough to make the record invalid.
  HistoryRunRecord r = base_run();
  r.started_at = "2025-01-02T03:04:05.000Z";
  r.finished_at = "2025-01-02T03:04:05.100Z";
  r.model_ms = 60;
  r.tool_ms = 40;
  r.duration_ms = 100;
  return r;
}

// The first 2047 characters of a text of one repeated character, and "…".
std::string cut_text(std::string_view character) {
  // With the ellipsis the result has 2048 characters, the limit itself. For "é" that is 2047 * 2 +
  // 3 = 4097 bytes, so an implementation that counted bytes would not match it.
  std::string out;
  for (int i = 0; i < 2047; ++i) out += character;
  return out + "…";
}

// The count is of characters, not bytes: 2048 times "é" is a string of 4096 bytes.
std::string repeated(std::string_view character, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += character;
  return out;
}

TEST(HistoryIdTest, AcceptsOnlyTheCanonicalForm) {
  // The second member is the text the id must hold, or none where the input is refused. Upper case
  // is accepted but folded, so two spellings of one UUID become equal ids. Bare digits, braces and
  // the urn prefix are refused although other UUID readers take them.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {std::string(kId), std::string(kId)},
      {"0190A6F2-7C3E-7A10-8B2C-3D4E5F607182", std::string(kId)},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"0190a6f27c3e7a108b2c3d4e5f607182", std::nullopt},
      {"{0190a6f2-7c3e-7a10-8b2c-3d4e5f607182}", std::nullopt},
      {"urn:uuid:0190a6f2-7c3e-7a10-8b2c-3d4e5f607182", std::nullopt},
      {"0190a6f2-7c3e-0a10-8b2c-3d4e5f607182", std::nullopt},  // version 0
      {"0190a6f2-7c3e-9a10-8b2c-3d4e5f607182", std::nullopt},  // version 9
      {"0190a6f2-7c3e-7a10-cb2c-3d4e5f607182", std::nullopt},  // Microsoft variant
      {"0190a6f2-7c3e-7a10-8b2c-3d4e5f60718g", std::nullopt},
      {"0190a6f2-7c3e-7a10-8b2c-3d4e5f6071823", std::nullopt},
      {"0190a6f2+7c3e-7a10-8b2c-3d4e5f607182", std::nullopt},
  };
  for (const auto& [text, canonical] : cases) {
    auto parsed = HistoryId::from_str(text);
    // Turning the result into an optional lets one comparison cover both whether the text was
    // accepted and what it became.
    EXPECT_EQ(parsed ? std::optional(parsed->text()) : std::nullopt, canonical) << text;
    // The packed form reads the same texts and gives back the canonical one.
    auto packed = PackedHistoryId::from_str(text);
    // Packing and unpacking must agree with from_str on every row, refusals included, because
    // PackedHistoryId::of dereferences the packed result of an id's text without a check.
    EXPECT_EQ(packed ? std::optional(packed->unpacked().text()) : std::nullopt, canonical) << text;
    // One message serves all refusals, whichever part of the text was wrong.
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(),
                "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC "
                "4122 variant");
    }
  }
}

// Sets of packed ids are searched in their order, which must be the texts'.
TEST(HistoryIdTest, PackedIdsOrderAsTheirTexts) {
  // Neighbours are chosen to catch a wrong comparison. From the third to the fourth the low half
  // falls from bfff... to 8000... while the high half rises, so the high half must decide first.
  // From the sixth to the seventh the top bit becomes set, which signed integers would order
  // backwards. The step from 9 to a checks that hexadecimal digits rank as their characters do.
  const std::vector<std::string> ascending = {
      "00000000-0000-1000-8000-000000000000", "00000000-0000-1000-8000-000000000001",
      "00000000-0000-1000-bfff-ffffffffffff", "00000000-0000-8fff-8000-000000000000",
      "0190a6f2-7c3e-7a10-8b2c-3d4e5f607182", "0190a6f2-7c3e-7a10-8b2c-3d4e5f60718a",
      "9fffffff-ffff-1fff-8fff-ffffffffffff", "a0000000-0000-1000-8000-000000000000",
      "ffffffff-ffff-8fff-bfff-ffffffffffff",
  };
  // Comparing neighbours is enough, since the order is transitive. Writing i + 1 < size() avoids a
  // subtraction that would wrap round for an empty list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = PackedHistoryId::from_str(ascending[i]);
    const auto b = PackedHistoryId::from_str(ascending[i + 1]);
    // Must stop the test on failure, because both optionals are dereferenced next.
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " " << ascending[i + 1];
    // Going through the text and back must lose no bits in either half.
    EXPECT_EQ(PackedHistoryId::of(a->unpacked()), *a);
  }
}

TEST(FailureTextTest, NormalizesAndBoundsTheText) {
  // A text of 2048 characters passes whole, while 2049 is already cut to 2047 and the ellipsis, so
  // the result never exceeds the limit it was cut for. A text of blanks only is trimmed to nothing
  // and gives none, just as the empty one does.
  const std::vector<std::pair<std::string, std::optional<std::string>>> normalized = {
      {"  boom \n", "boom"},
      {" \t\n", std::nullopt},
      {"", std::nullopt},
      {std::string(2048, 'x'), std::string(2048, 'x')},
      {std::string(3000, 'x'), cut_text("x")},
      {repeated("é", 2049), cut_text("é")},
  };
  for (const auto& [text, expected] : normalized) {
    auto result = FailureText::normalized(text);
    // Only the first 20 bytes are printed on a failure, as some inputs run to thousands.
    EXPECT_EQ(result ? std::optional(result->text()) : std::nullopt, expected)
        << text.substr(0, 20);
  }
  // 4096 bytes but 2048 characters: the limit counts characters.
  EXPECT_TRUE(FailureText::from_str(repeated("é", 2048)).has_value());
  // Surrounding blanks are no reason for refusal here, whereas normalized would trim them.
  EXPECT_TRUE(FailureText::from_str(" kept as given ").has_value());
  // One character too many is refused, not shortened; reading a record back must not alter its
  // text.
  EXPECT_FALSE(FailureText::from_str(std::string(2049, 'x')).has_value());
  EXPECT_EQ(FailureText::from_str("").error().message(),
            "must be non-empty and at most 2048 characters");
}

TEST(HistoryVersionTest, RanksTheEightRevisions) {
  EXPECT_EQ(version_rank("1.0"), 0u);
  EXPECT_EQ(version_rank("1.7"), 7u);
  EXPECT_EQ(version_rank("1.8"), std::nullopt);
  // The text must match a known revision exactly: "1.10" is neither a spelling of 1.1 nor a later
  // revision.
  EXPECT_EQ(version_rank("1.10"), std::nullopt);
  EXPECT_TRUE(version_at_least("1.4", "1.4"));
  EXPECT_TRUE(version_at_least("1.7", "1.2"));
  EXPECT_FALSE(version_at_least("1.3", "1.4"));
  // An unranked version is never at least anything, even where its number looks higher, so a
  // record of an unknown revision is granted no features.
  EXPECT_FALSE(version_at_least("2.0", "1.0"));
  // An unranked minimum gives false too, so a mistyped minimum switches a feature off and not on.
  EXPECT_FALSE(version_at_least("1.5", "x"));
}

TEST(HistoryVersionTest, ChecksIdentityFields) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt variant;
    Opt harness_id;
    bool valid;
  };
  // An absent identity text is accepted with or without a variant, but one that is present must be
  // the harness alone or harness, ":" and variant. The variant name is checked on its own as well:
  // 65 characters are refused even when the identity text repeats them faithfully.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "claude-code", true},
      {"fast", "claude-code:fast", true},
      {"fast", std::nullopt, true},
      {"fast", "claude-code", false},
      {std::nullopt, "claude-code:fast", false},
      {std::string(65, 'v'), std::nullopt, false},
      {std::string(65, 'v'), "claude-code:" + std::string(65, 'v'), false},
      {"-bad", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // An absent member prints as "-" so that a failing row can be told from the others.
    EXPECT_EQ(identity_fields_valid("claude-code", c.variant, c.harness_id), c.valid)
        << c.variant.value_or("-") << " " << c.harness_id.value_or("-");
  }
}

TEST(HistoryRunRecordTest, ValidityFollowsTheRevision) {
  using Change = std::function<void(HistoryRunRecord&)>;
  // `base` is a plain function pointer, so each row starts from a newly built record and the
  // changes of one row cannot reach the next.
  struct Case {
    std::string what;
    HistoryRunRecord (*base)();
    Change change;
    bool valid;
  };
  // Captures the text by value, because the returned function is called long after the parameter
  // is gone.
  const auto version = [](std::string v) {
    return [v](HistoryRunRecord& r) { r.schema_version = v; };
  };
  // Many rows come in pairs that differ only in the revision or in one number, which places the
  // limit between them: cancelled is refused at 1.3 and accepted at 1.4. When a new revision is
  // added, such a pair shows both that it admits the new value and that the one before does not.
  // The timing rows mix members of different shapes, since a record must fit one of them as a
  // whole.
  const std::vector<Case> cases = {
      {"untimed", base_run, [](HistoryRunRecord&) {}, true},
      {"1.0 is read", base_run, version("1.0"), true},
      {"unknown revision", base_run, version("1.8"), false},
      {"cancelled at 1.3", base_run,
       [](HistoryRunRecord& r) { r.status = Status::kCancelled, r.schema_version = "1.3"; }, false},
      {"cancelled at 1.4", base_run,
       [](HistoryRunRecord& r) { r.status = Status::kCancelled, r.schema_version = "1.4"; }, true},
      {"session_not_found at 1.4", base_run,
       [](HistoryRunRecord& r) {
         // The previous revision refuses the kind; the next row changes nothing but the revision.
         r.failure_kind = FailureKind::kSessionNotFound, r.schema_version = "1.4";
       },
       false},
      {"session_not_found at 1.5", base_run,
       [](HistoryRunRecord& r) {
         r.failure_kind = FailureKind::kSessionNotFound, r.schema_version = "1.5";
       },
       true},
      {"input_too_large at 1.5", base_run,
       [](HistoryRunRecord& r) {
         // Refused one revision too early: from_result stamps a run with this kind 1.6.
         r.failure_kind = FailureKind::kInputTooLarge, r.schema_version = "1.5";
       },
       false},
      {"untrusted_directory at 1.6", base_run,
       [](HistoryRunRecord& r) {
         r.failure_kind = FailureKind::kUntrustedDirectory, r.schema_version = "1.6";
       },
       true},
      {"quota at 1.0", base_run,
       [](HistoryRunRecord& r) { r.failure_kind = FailureKind::kQuota, r.schema_version = "1.0"; },
       true},
      {"error on an ok run", base_run,
       [](HistoryRunRecord& r) {
         // The revision admits an error text, so it is the ok status that refuses it.
         r.error = FailureText::normalized("x"), r.schema_version = "1.3";
       },
       false},
      {"error on a deferred ok run", base_run,
       [](HistoryRunRecord& r) {
         r.error = FailureText::normalized("x"), r.schema_version = "1.3";
         // This kind is the exception that lets an ok run explain itself; the record is otherwise
         // the one refused in the row before.
         r.failure_kind = FailureKind::kToolDeferred;
       },
       true},
      {"error at 1.2", base_run,
       [](HistoryRunRecord& r) {
         // A nonzero run may carry an error, so the status is set to leave the revision as the
         // only reason for refusal.
         r.error = FailureText::normalized("x"), r.status = Status::kNonzero;
         r.schema_version = "1.2";
       },
       false},
      {"error on a skipped run", base_run,
       [](HistoryRunRecord& r) {
         // A skipped run may say why it was skipped, though it may not carry a work verdict, as a
         // later row shows.
         r.error = FailureText::normalized("x"), r.status = Status::kSkipped;
         r.schema_version = "1.3";
       },
       true},
      {"work at 1.7", base_run,
       [](HistoryRunRecord& r) {
         // The verdict needs both revision 1.7 and a run that was started and did not end well;
         // the two rows after this take away one condition each.
         r.work = RunWork::kNone, r.status = Status::kTimeout, r.schema_version = "1.7";
       },
       true},
      {"work at 1.6", base_run,
       [](HistoryRunRecord& r) {
         r.work = RunWork::kNone, r.status = Status::kTimeout, r.schema_version = "1.6";
       },
       false},
      {"work on a skipped run", base_run,
       [](HistoryRunRecord& r) {
         // Kept at 1.7 so that the skipped status alone refuses the verdict.
         r.work = RunWork::kNone, r.status = Status::kSkipped, r.schema_version = "1.7";
       },
       false},
      {"variant mismatch", base_run,
       [](HistoryRunRecord& r) { r.variant = "fast", r.harness_id = "claude-code"; }, false},
      {"measured", measured_run, [](HistoryRunRecord&) {}, true},
      {"measured past the duration", measured_run, [](HistoryRunRecord& r) { r.tool_ms = 50; },
       false},
      {"measured with an empty start", measured_run, [](HistoryRunRecord& r) { r.started_at = ""; },
       false},
      {"model without tool", measured_run, [](HistoryRunRecord& r) { r.tool_ms.reset(); }, false},
      {"tool without model", measured_run, [](HistoryRunRecord& r) { r.model_ms.reset(); }, false},
      {"finish without start", measured_run,
       [](HistoryRunRecord& r) { r.started_at.reset(), r.model_ms.reset(), r.tool_ms.reset(); },
       false},
      {"unfinished timeout", measured_run,
       [](HistoryRunRecord& r) { r.finished_at.reset(), r.status = Status::kTimeout; }, true},
      {"unfinished ok", measured_run, [](HistoryRunRecord& r) { r.finished_at.reset(); }, false},
      {"unfinished nonzero", measured_run,
       [](HistoryRunRecord& r) { r.finished_at.reset(), r.status = Status::kNonzero; }, false},
      {"saturated sum, largest duration", measured_run,
       [](HistoryRunRecord& r) { r.model_ms = kMax, r.tool_ms = 1, r.duration_ms = kMax; }, true},
      {"saturated sum, shorter duration", measured_run,
       [](HistoryRunRecord& r) { r.model_ms = kMax, r.tool_ms = 1, r.duration_ms = kMax - 1; },
       false},
      {"observed at 1.2", base_run,
       [](HistoryRunRecord& r) {
         // The observed shape needs the tool time, the duration it lies within and revision 1.2;
         // the rows after this remove the revision and then the duration.
         r.observed_tool_ms = 5, r.duration_ms = 10, r.schema_version = "1.2";
       },
       true},
      {"observed at 1.1", base_run,
       [](HistoryRunRecord& r) { r.observed_tool_ms = 5, r.duration_ms = 10; }, false},
      {"observed without duration", base_run,
       [](HistoryRunRecord& r) { r.observed_tool_ms = 5, r.schema_version = "1.2"; }, false},
      {"observed with a first token", base_run,
       [](HistoryRunRecord& r) {
         // A first-token time does not belong to the observed shape, so adding one leaves the
         // record with no shape that fits.
         r.observed_tool_ms = 5, r.duration_ms = 10, r.time_to_first_token_ms = 1;
         r.schema_version = "1.2";
       },
       false},
      {"started only", base_run,
       [](HistoryRunRecord& r) {
         // A first token at 10 ms of a 10 ms run is the latest allowed; the next row's 11 falls
         // after the end. The start is any non-empty text here, not a parsed time.
         r.started_at = "s", r.duration_ms = 10, r.time_to_first_token_ms = 10;
         r.status = Status::kNonzero, r.schema_version = "1.3";
       },
       true},
      {"started only, first token after the end", base_run,
       [](HistoryRunRecord& r) {
         r.started_at = "s", r.duration_ms = 10, r.time_to_first_token_ms = 11;
         r.status = Status::kNonzero, r.schema_version = "1.3";
       },
       false},
      {"started only, ok", base_run,
       [](HistoryRunRecord& r) {
         // An ok run has to know its end, so a start alone is accepted only for a run that did not
         // finish well.
         r.started_at = "s", r.duration_ms = 10, r.schema_version = "1.3";
       },
       false},
      {"started only at 1.2", base_run,
       [](HistoryRunRecord& r) {
         // The status and the numbers would do at 1.3; the shape does not exist at 1.2.
         r.started_at = "s", r.duration_ms = 10, r.status = Status::kNonzero;
         r.schema_version = "1.2";
       },
       false},
      {"first token alone", base_run, [](HistoryRunRecord& r) { r.time_to_first_token_ms = 1; },
       false},
  };
  for (const Case& c : cases) {
    HistoryRunRecord record = c.base();
    // Applied after the base is built, so a row overrides the base's revision and status and need
    // not repeat the rest.
    c.change(record);
    EXPECT_EQ(record.valid(), c.valid) << c.what;
  }
}

RunResult ok_result(std::string_view harness = "claude-code") {
  RunResult result;
  result.harness = std::string(harness);
  // Equal to the harness because no variant is set. A row that changes the harness must change
  // both, hence the chained assignments below.
  result.harness_id = std::string(harness);
  result.status = Status::kOk;
  result.exit_code = 0;
  // Large enough for the measured telemetry of the completeness test, 600 + 400 ms, with nothing
  // to spare.
  result.duration_ms = 1000;
  return result;
}

// Carries no call id, start or status, so it counts as a call without a trace; rows that need a
// traced one add these members.
ActionEvent tool_call(std::uint64_t index) {
  ActionEvent event;
  event.kind = "tool_call";
  event.name = "Bash";
  event.index = index;
  return event;
}

HistoryRecord record_of(const RunResult& result) {
  // The context has a prompt of its own, which shows up in the record only when the result brings
  // none.
  return HistoryRecord::from_result(HistoryContext{.history_id = id(),
                                                   .session = "s-20250102T030405Z-1",
                                                   .name = "s",
                                                   .labels = {},
                                                   .project = "/p",
                                                   .timestamp = "2025-01-02T03:04:05Z",
                                                   .permission_mode = PermissionMode::kDefault,
                                                   .model = std::nullopt,
                                                   .prompt = "the run's prompt"},
                                    result);
}

TEST(HistoryRecordTest, StampsTheLowestRevisionThatAdmitsTheRun) {
  using Change = std::function<void(RunResult&)>;
  struct Case {
    std::string what;
    Change change;
    std::string version;
    std::optional<RunWork> work;
  };
  // A plain run is stamped 1.1, not 1.0, although 1.0 would be valid for it. Otherwise what the
  // record ends up holding decides, not what the result held: stderr "bad" becomes an error text
  // and asks for 1.3, whereas " \n" trims to nothing and leaves 1.1. Likewise an ok run's work
  // verdict is dropped and does not raise the revision to 1.7.
  const std::vector<Case> cases = {
      {"plain", [](RunResult&) {}, "1.1", std::nullopt},
      {"work verdict", [](RunResult& r) { r.status = Status::kNonzero, r.work = RunWork::kDone; },
       "1.7", RunWork::kDone},
      {"work verdict beside a quota failure",
       [](RunResult& r) {
         // The same verdict as in the row before, but the quota failure makes from_result leave it
         // out, and with it the need for 1.7.
         r.status = Status::kNonzero, r.work = RunWork::kDone;
         r.failure_kind = FailureKind::kQuota;
       },
       "1.1", std::nullopt},
      {"work verdict of an ok run", [](RunResult& r) { r.work = RunWork::kDone; }, "1.1",
       std::nullopt},
      {"session not found", [](RunResult& r) { r.failure_kind = FailureKind::kSessionNotFound; },
       "1.5", std::nullopt},
      {"untrusted directory",
       [](RunResult& r) { r.failure_kind = FailureKind::kUntrustedDirectory; }, "1.6",
       std::nullopt},
      {"input too large", [](RunResult& r) { r.failure_kind = FailureKind::kInputTooLarge; }, "1.6",
       std::nullopt},
      {"cancelled", [](RunResult& r) { r.status = Status::kCancelled; }, "1.4", std::nullopt},
      {"error text", [](RunResult& r) { r.error = "boom"; }, "1.3", std::nullopt},
      {"stderr of a failed run",
       [](RunResult& r) { r.status = Status::kNonzero, r.stderr_text = "bad\n"; }, "1.3",
       std::nullopt},
      {"blank stderr of a failed run",
       [](RunResult& r) { r.status = Status::kNonzero, r.stderr_text = " \n"; }, "1.1",
       std::nullopt},
      {"started only", [](RunResult& r) { r.telemetry = StartedOnly{"2025-01-02T03:04:05Z"}; },
       "1.3", std::nullopt},
      {"observed only", [](RunResult& r) { r.telemetry = ObservedOnly{5}; }, "1.2", std::nullopt},
  };
  for (const Case& c : cases) {
    RunResult result = ok_result();
    c.change(result);
    const HistoryRecord record = record_of(result);
    EXPECT_EQ(record.run.schema_version, c.version) << c.what;
    // Checked in every row, so that a verdict that was dropped by mistake is not hidden by a
    // matching revision.
    EXPECT_EQ(record.run.work, c.work) << c.what;
  }
}

TEST(HistoryRecordTest, CopiesTheResult) {
  RunResult result = ok_result();
  result.variant = "fast";
  // Set together with the variant; the record would be incoherent with only one of them changed.
  result.harness_id = "claude-code:fast";
  result.prompt = "own prompt";
  result.text = "answer";
  result.text_source = "claude:result";
  result.session_id = "sid";
  result.usage.input_tokens = 3;
  result.events = std::vector<ActionEvent>{tool_call(0)};
  // The times "a" and "b" are not real timestamps: from_result copies them as text and does not
  // parse them.
  result.telemetry = ProviderMeasured{.model_ms = 60,
                                      .tool_ms = 40,
                                      .time_to_first_token_ms = 7,
                                      .started_at = "a",
                                      .finished_at = "b"};
  result.status = Status::kNonzero;
  // Longer than the limit, to show that the error goes through normalized and is cut instead of
  // making the record fail.
  result.error = std::string(3000, 'e');
  // Stands in for the error only when the result has none.
  result.stderr_text = "ignored beside the error";
  const HistoryRecord record = record_of(result);
  const HistoryRunRecord& r = record.run;
  EXPECT_EQ(r.prompt, "own prompt");
  EXPECT_EQ(r.harness_id, "claude-code:fast");
  EXPECT_EQ(r.variant, "fast");
  EXPECT_EQ(r.model_ms, 60u);
  EXPECT_EQ(r.tool_ms, 40u);
  EXPECT_EQ(r.time_to_first_token_ms, 7u);
  EXPECT_EQ(r.started_at, "a");
  EXPECT_EQ(r.finished_at, "b");
  EXPECT_EQ(r.error->text(), cut_text("e"));
  EXPECT_EQ(r.usage.input_tokens, 3u);
  // The events stay beside the run and not in it, because they are written as separate lines.
  EXPECT_EQ(record.events, result.events);
  // A result without a prompt falls back on the one in the context.
  EXPECT_EQ(record_of(ok_result()).run.prompt, "the run's prompt");
}

TEST(HistoryRecordTest, CompletenessAsksForTheTraceTheRevisionPromises) {
  using Change = std::function<void(RunResult&)>;
  struct Case {
    std::string what;
    Change change;
    bool complete;
  };
  // 600 + 400 ms fill the 1000 ms of ok_result exactly, so one millisecond less of duration breaks
  // the record.
  const auto measured = [](RunResult& r) {
    r.telemetry = ProviderMeasured{.model_ms = 600,
                                   .tool_ms = 400,
                                   .time_to_first_token_ms = std::nullopt,
                                   .started_at = "2025-01-02T03:04:05.000Z",
                                   .finished_at = "2025-01-02T03:04:06.000Z"};
  };
  // A call that has begun but has no end or duration. Whether that is enough depends on the
  // status: an interrupted call has no end to report, a completed one must have it.
  const auto traced_call = [](ToolCallStatus status) {
    ActionEvent event = tool_call(0);
    event.tool_call_id = "c1";
    event.started_at = "t0";
    event.status = status;
    return event;
  };
  // What is asked for depends on harness and outcome. Without timing an ok claude-code run is
  // complete but an ok codex run is not, since codex is expected to deliver its own; a failed
  // codex run is excused. Observed timing follows the same pattern, with goose accepted and codex
  // excused only on failure.
  const std::vector<Case> cases = {
      {"untimed claude-code", [](RunResult& r) { r.events = std::vector{tool_call(0)}; }, true},
      {"untimed codex", [](RunResult& r) { r.harness = r.harness_id = "codex"; }, false},
      {"untimed codex that failed",
       [](RunResult& r) { r.harness = r.harness_id = "codex", r.status = Status::kNonzero; }, true},
      {"untimed claude-code with a timed event",
       [&](RunResult& r) { r.events = std::vector{traced_call(ToolCallStatus::kTimeout)}; }, false},
      {"observed goose",
       [](RunResult& r) { r.harness = r.harness_id = "goose", r.telemetry = ObservedOnly{5}; },
       true},
      {"observed codex",
       [](RunResult& r) { r.harness = r.harness_id = "codex", r.telemetry = ObservedOnly{5}; },
       false},
      {"observed codex that failed",
       [](RunResult& r) {
         r.harness = r.harness_id = "codex", r.telemetry = ObservedOnly{5};
         r.status = Status::kNonzero;
       },
       true},
      {"observed without duration",
       [](RunResult& r) { r.telemetry = ObservedOnly{5}, r.duration_ms.reset(); }, false},
      {"measured codex", [&](RunResult& r) { r.harness = r.harness_id = "codex", measured(r); },
       true},
      {"measured with a traced call",
       [&](RunResult& r) {
         measured(r);
         ActionEvent call = traced_call(ToolCallStatus::kCompleted);
         // The end and the duration are what a completed call needs beyond its start; the next row
         // leaves them out and is refused.
         call.finished_at = "t1";
         call.duration_ms = 3;
         r.events = std::vector{call};
       },
       true},
      {"measured with a completed call lacking its end",
       [&](RunResult& r) {
         measured(r);
         r.events = std::vector{traced_call(ToolCallStatus::kCompleted)};
       },
       false},
      {"measured with an interrupted call",
       [&](RunResult& r) {
         measured(r);
         r.events = std::vector{traced_call(ToolCallStatus::kInterrupted)};
       },
       true},
      {"measured with an untraced call",
       [&](RunResult& r) {
         // Measured timing promises a trace for the tool calls, and this one has neither id nor
         // start.
         measured(r);
         r.events = std::vector{tool_call(0)};
       },
       false},
      {"measured with an untraced result",
       [&](RunResult& r) {
         measured(r);
         ActionEvent result_event = tool_call(1);
         // Only the calls must be traced: the same bare event passes as a result.
         result_event.kind = "tool_result";
         r.events = std::vector{result_event};
       },
       true},
      {"measured past the duration",
       [&](RunResult& r) {
         measured(r);
         // The model and tool times still add up to 1000, one more than the run lasted.
         r.duration_ms = 999;
       },
       false},
      {"finished without model time",
       [](RunResult& r) {
         // Both ends of the run are known but not how the time was spent, which is not enough for
         // the measured shape.
         r.telemetry = ProviderMeasured{.model_ms = std::nullopt,
                                        .tool_ms = std::nullopt,
                                        .time_to_first_token_ms = std::nullopt,
                                        .started_at = "a",
                                        .finished_at = "b"};
       },
       false},
      {"unfinished timeout with model time",
       [&](RunResult& r) {
         measured(r);
         // Must follow measured, which puts a ProviderMeasured in place; std::get would throw for
         // any other kind of telemetry.
         std::get<ProviderMeasured>(*r.telemetry).finished_at.reset();
         r.status = Status::kTimeout;
       },
       true},
      {"started only, failed",
       [](RunResult& r) { r.telemetry = StartedOnly{"a"}, r.status = Status::kNonzero; }, true},
      {"started only, ok", [](RunResult& r) { r.telemetry = StartedOnly{"a"}; }, false},
      {"event timing below 1.2",
       [](RunResult& r) {
         ActionEvent event = tool_call(0);
         event.timing_source = TimingSource::kStdoutObserved;
         r.events = std::vector{event};
         // A failed run is excused from much, so the status leaves the event's timing source as
         // the reason for refusal. That source needs 1.2, and nothing else in the run raises the
         // revision so far.
         r.status = Status::kNonzero;
       },
       false},
  };
  for (const Case& c : cases) {
    RunResult result = ok_result();
    c.change(result);
    const HistoryRecord record = record_of(result);
    // Both checks are joined, so a row expected to be false passes when either one refuses; it
    // does not tell which of them did.
    EXPECT_EQ(record.complete() && record.run.valid(), c.complete) << c.what;
  }
}

TEST(HistoryLineTest, WritesAbsentValuesAsTheFormatSays) {
  // Two kinds of absence show here. Model, exit code, duration, finish, text and its source,
  // usage, session id and failure kind are written as null, while labels, variant, identity text,
  // start, the split times, work and error are left out. Moving a member from one kind to the
  // other changes the format.
  EXPECT_EQ(history_line_text(base_run()),
            R"({"type":"run","schema_version":"1.1","history_id":")" + std::string(kId) +
                R"(","session":"fix-20250102T030405Z-42","name":"fix","project":"/srv/app",)"
                R"("timestamp":"2025-01-02T03:04:05Z","harness":"claude-code","model":null,)"
                R"("prompt":"fix it","permission_mode":"auto","status":"ok","exit_code":null,)"
                R"("duration_ms":null,"finished_at":null,"text":null,"text_source":null,)"
                R"("usage":{"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
                R"("cache_write_tokens":null,"cost_usd":null},"session_id":null,)"
                R"("failure_kind":null})");

  // Fills every optional member except observed_tool_ms, which belongs to another timing shape and
  // would make the record invalid.
  HistoryRunRecord full = measured_run();
  full.schema_version = "1.7";
  // Given with "team" first and written with "env" first: labels come out in key order, whatever
  // order they were made in.
  full.labels = *HistoryLabels::make({{"team", "core"}, {"env", "prod"}});
  full.variant = "fast";
  full.harness_id = "claude-code:fast";
  full.model = "opus";
  // An ok status would refuse both the work verdict and the error set below.
  full.status = Status::kNonzero;
  full.exit_code = -2;
  full.time_to_first_token_ms = 9;
  // The letter must be written as it is, and the line feed and the quote escaped; a bare line feed
  // would split the record into two lines.
  full.text = "é\n\"";
  full.text_source = "claude:result";
  full.usage = Usage{1, 2, 3, 4, 0.5};
  full.session_id = "sid";
  full.failure_kind = FailureKind::kRateLimit;
  full.work = RunWork::kDone;
  full.error = FailureText::normalized("boom");
  EXPECT_EQ(
      history_line_text(full),
      R"({"type":"run","schema_version":"1.7","history_id":")" + std::string(kId) +
          R"(","session":"fix-20250102T030405Z-42","name":"fix",)"
          R"("labels":{"env":"prod","team":"core"},"project":"/srv/app",)"
          R"("timestamp":"2025-01-02T03:04:05Z","harness":"claude-code","variant":"fast",)"
          R"("harness_id":"claude-code:fast","model":"opus","prompt":"fix it",)"
          R"("permission_mode":"auto","status":"nonzero","exit_code":-2,"duration_ms":100,)"
          R"("started_at":"2025-01-02T03:04:05.000Z","finished_at":"2025-01-02T03:04:05.100Z",)"
          R"("model_ms":60,"tool_ms":40,"time_to_first_token_ms":9,"text":"é\n\"",)"
          R"("text_source":"claude:result","usage":{"input_tokens":1,"output_tokens":2,)"
          R"("cache_read_tokens":3,"cache_write_tokens":4,"cost_usd":0.5},"session_id":"sid",)"
          R"("failure_kind":"rate_limit","work":"done","error":"boom"})");
  // Reading checks validity too, so the record has to be consistent and not merely filled.
  EXPECT_EQ(parse_history_line(history_line_text(full)), HistoryLine(full));
}

TEST(HistoryLineTest, EventLinesCarryTheRunAndTheRevisionTheirTimingNeeds) {
  HistoryRunRecord run = base_run();
  run.variant = "fast";
  run.harness_id = "claude-code:fast";
  // The run is stamped 1.1 but its event line gets 1.7: the revision is not taken from the run.
  const HistoryEventLine with_run = HistoryEventLine::of_run(run, tool_call(4));
  EXPECT_EQ(with_run.schema_version, "1.7");
  EXPECT_EQ(with_run.variant, "fast");
  EXPECT_EQ(with_run.harness_id, "claude-code:fast");

  ActionEvent timed = tool_call(1);
  timed.timing_source = TimingSource::kStdoutObserved;
  // With no timing source the line keeps to 1.1. Without a ":" the whole text is the harness and
  // there is no variant.
  const HistoryEventLine untimed_line = HistoryEventLine::streamed(id(), "codex", tool_call(1));
  // Splits into "codex" and "fast" while the identity text stays whole; the timing source moves
  // the revision from 1.1 to 1.7.
  const HistoryEventLine timed_line = HistoryEventLine::streamed(id(), "codex:fast", timed);
  EXPECT_EQ(untimed_line.schema_version, "1.1");
  EXPECT_EQ(untimed_line.harness, "codex");
  EXPECT_EQ(untimed_line.variant, std::nullopt);
  EXPECT_EQ(untimed_line.harness_id, "codex");
  EXPECT_EQ(timed_line.schema_version, "1.7");
  EXPECT_EQ(timed_line.harness, "codex");
  EXPECT_EQ(timed_line.variant, "fast");
  EXPECT_EQ(timed_line.harness_id, "codex:fast");

  // The event's own absent members are written as null, but an absent timing source and the line's
  // absent variant are left out.
  EXPECT_EQ(history_line_text(untimed_line),
            R"({"type":"event","schema_version":"1.1","run_id":")" + std::string(kId) +
                R"(","harness":"codex","harness_id":"codex","event":{"kind":"tool_call",)"
                R"("name":"Bash","input":null,"output":null,"index":1,"tool_call_id":null,)"
                R"("started_at":null,"finished_at":null,"duration_ms":null,"status":null}})");
  EXPECT_EQ(parse_history_line(history_line_text(timed_line)), HistoryLine(timed_line));
  // The indexed line is the same text without its tag. Erasing 15 characters from position 1
  // removes "type":"event", with its quotes and comma and keeps the opening brace.
  EXPECT_EQ(event_index_entry_text("p/s.jsonl", HistoryLabels(), untimed_line),
            R"({"session_path":"p/s.jsonl","labels":{},"line":)" +
                history_line_text(untimed_line).replace(1, 15, "") + "}");
}

TEST(HistoryLineTest, ReadsOrRefusesEachLine) {
  const std::string run = history_line_text(base_run());
  // Cuts off the closing brace and adds a member at the end, which also serves to repeat one that
  // is already there.
  const auto with = [&](std::string_view member) {
    return run.substr(0, run.size() - 1) + "," + std::string(member) + "}";
  };
  // Changes the first match only. The searched text must occur in the run line, as a failed search
  // would make replace throw.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = run;
    return text.replace(text.find(from), from.size(), to);
  };
  // The timing source is not admitted at 1.1, so the line is refused as it stands and accepted
  // once a row changes the revision to 1.2.
  const std::string event = R"({"type":"event","schema_version":"1.1","run_id":")" +
                            std::string(kId) +
                            R"(","harness":"codex","event":{"kind":"tool_call","index":0,)"
                            R"("timing_source":"stdout_observed"}})";
  struct Case {
    std::string text;
    std::string outcome;  // "run", "event" or the refusal
  };
  // The tag is looked at first: without a known one the refusal speaks of a line, and only then do
  // member faults and validity come in. In the cancelled row at 1.4 the second replacement uses an
  // offset found in the unchanged line, which holds because "1.4" is as long as "1.1"; its 13 is
  // the length of the replaced status member.
  const std::vector<Case> cases = {
      {run, "run"},
      {with(R"("later":{"unknown":[1]})"), "run"},
      {replaced(kId, "0190A6F2-7C3E-7A10-8B2C-3D4E5F607182"), "run"},
      {R"({"type":"run"})", "missing field `schema_version`"},
      {replaced(R"("type":"run",)", ""), "invalid history schema v1.0 line"},
      {replaced(R"("type":"run")", R"("type":"note")"), "invalid history schema v1.0 line"},
      {replaced(R"("type":"run")", R"("type":5)"), "invalid history schema v1.0 line"},
      {"[1]", "invalid history schema v1.0 line"},
      {with(R"("prompt":"again")"), "duplicate field `prompt`"},
      {with(R"("type":"run")"), "duplicate field `type`"},
      {replaced(R"("status":"ok")", R"("status":"cancelled")"),
       "invalid history schema v1.0 run line"},
      {replaced(R"("schema_version":"1.1")", R"("schema_version":"1.4")")
           .replace(run.find(R"("status":"ok")"), 13, R"("status":"cancelled")"),
       "run"},
      {replaced(kId, "0190a6f2-7c3e-0a10-8b2c-3d4e5f607182"),
       "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 "
       "variant"},
      {with(R"("error":")" + std::string(2049, 'e') + "\""),
       "must be non-empty and at most 2048 characters"},
      {with(R"("labels":{"-k":"v"})"),
       "invalid history label key `-k`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, "
       "beginning with a letter or digit"},
      {replaced(R"("prompt":"fix it")", R"("prompt":null)"),
       "invalid type: null, expected a string"},
      {event, "invalid history schema v1.0 event line"},
      {std::string(event).replace(event.find("1.1"), 3, "1.2"), "event"},
      {std::string(event).replace(event.find(R"("index":0,)"), 10, ""), "missing field `index`"},
  };
  for (const Case& c : cases) {
    auto line = parse_history_line(c.text);
    // Takes the bare message, which has no position; the next test compares the full text.
    std::string outcome = !line
                              ? line.error().message
                              : (std::holds_alternative<HistoryRunRecord>(*line) ? "run" : "event");
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

// A line's records are held below its tag, so their refusals carry no
// position; a fault in the text itself does.
TEST(HistoryLineTest, RefusalsOfTheRecordsCarryNoPosition) {
  EXPECT_EQ(parse_history_line(R"({"type":"run"})").error().text(),
            "missing field `schema_version`");
  // Column 15 is the closing brace, counted from 1: the comma is the fourteenth character, and the
  // fault shows only when no member follows it.
  EXPECT_EQ(parse_history_line(R"({"type":"run",})").error().text(),
            "trailing comma at line 1 column 15");
}

TEST(HistoryLineTest, MarksUntaggedLinesForTheWarning) {
  const std::string run = history_line_text(base_run());
  struct Case {
    std::string text;
    bool read;
    bool untagged;
  };
  // Well-formed JSON without a text as its tag counts as untagged, even when it is an array or a
  // number. A tag with an unknown name is skipped without the mark, and so is text that is not
  // whole JSON, such as a line cut off after 40 characters.
  const std::vector<Case> cases = {
      {run, true, false},
      {R"({"schema_version":"1.0","history_id":"x"})", false, true},
      {R"({"type":7})", false, true},
      {"[]", false, true},
      {"42", false, true},
      {R"({"type":"note"})", false, false},
      {"not json", false, false},
      {run.substr(0, 40), false, false},
  };
  for (const Case& c : cases) {
    const SessionFileLine line = read_session_file_line(c.text);
    EXPECT_EQ(line.line.has_value(), c.read) << c.text;
    EXPECT_EQ(line.untagged, c.untagged) << c.text;
  }
}

TEST(HistoryIndexTest, KeepsTheFirstEntryPerRun) {
  HistoryRunRecord other = base_run();
  other.history_id = id("0190a6f2-7c3e-7a10-8b2c-3d4e5f607183");
  HistoryRunRecord invalid = base_run();
  invalid.status = Status::kCancelled;  // not valid at 1.1, yet indexed entries are not checked
  invalid.history_id = id("0190a6f2-7c3e-7a10-8b2c-3d4e5f607184");
  // Writes an entry without its line feed, so that the rows below can put other text after it or
  // end the bytes without one.
  const auto entry = [](std::string path, const HistoryRunRecord& record) {
    return codec::compact(HistoryIndexEntry{std::move(path), record}.to_json());
  };
  // The entry for c/3.jsonl is spoilt by the text after it and must not claim its run id, so
  // d/4.jsonl becomes the first for that run. b/2.jsonl and f/6.jsonl repeat the run of a/1.jsonl
  // and are dropped. The last line has no line feed and is still read. Three entries remain.
  const std::string bytes = entry("a/1.jsonl", base_run()) + "\n\nnot json\n" +
                            entry("b/2.jsonl", base_run()) + "\n" +
                            R"({"session_path":"c/3.jsonl"})" + "\n" + entry("c/3.jsonl", other) +
                            " trailing\n" + entry("d/4.jsonl", other) + "\n" +
                            entry("e/5.jsonl", invalid) + "\n" + entry("f/6.jsonl", base_run());
  const std::vector<HistoryIndexEntry> entries = read_index_entries(bytes);
  // Must stop the test on a wrong count, as the entries are indexed next.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (HistoryIndexEntry{"a/1.jsonl", base_run()}));
  EXPECT_EQ(entries[1], (HistoryIndexEntry{"d/4.jsonl", other}));
  EXPECT_EQ(entries[2], (HistoryIndexEntry{"e/5.jsonl", invalid}));
}

// Opening a history keeps only the ids of its index: each is found without
// reading the rest of its entry, and never in a string that looks like one.
TEST(HistoryIndexTest, FindsTheRunIdOfALine) {
  HistoryRunRecord run = base_run();
  // A decoy with a valid id inside a string. Its quotes are escaped in the written line, so a
  // plain search for the member's name could still stumble over it.
  run.prompt = R"(say "history_id":"0190a6f2-7c3e-7a10-8b2c-3d4e5f607199")";
  const std::string line = codec::compact(HistoryIndexEntry{"a/1.jsonl", run}.to_json());
  // A real member of the right name, but below "labels" and not below "record".
  const std::string nested =
      R"({"session_path":"a","labels":{"history_id":"0190a6f2-7c3e-7a10-8b2c-3d4e5f607199"}})";
  struct Case {
    std::string line;
    std::optional<PackedHistoryId> id;
  };
  // The two rows with backslashes are opposites: in one an escaped backslash is followed by the
  // quote that ends the path, in the other escaped quotes keep the whole imitation inside it. An
  // id in a member after "record", or in an array in its place, does not count. The shortened line
  // ends seven characters into the id, since 13 of the 20 kept characters are the name, quotes and
  // colon.
  const Case cases[] = {
      {line, PackedHistoryId::of(run.history_id)},
      {nested, std::nullopt},
      {R"({"session_path":"a","record":{"history_id":"x"}})", std::nullopt},
      {R"({"session_path":"a\\","record":{"history_id":"0190a6f2-7c3e-7a10-8b2c-3d4e5f607199"}})",
       PackedHistoryId::from_str("0190a6f2-7c3e-7a10-8b2c-3d4e5f607199")},
      {R"({"session_path":"a\"record\":{\"history_id\":\"0190a6f2-7c3e-7a10-8b2c-3d4e5f607199\"}"})",
       std::nullopt},
      {R"({"record":{"labels":{}},"other":{"history_id":"0190a6f2-7c3e-7a10-8b2c-3d4e5f607199"}})",
       std::nullopt},
      {R"({"record":[{"history_id":"0190a6f2-7c3e-7a10-8b2c-3d4e5f607199"}]})", std::nullopt},
      {line.substr(0, line.find("history_id") + 20), std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(index_entry_id(c.line), c.id) << c.line;
}

}  // namespace
}  // namespace tessary
