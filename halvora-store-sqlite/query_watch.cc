#include "halvora-store-sqlite/query_watch.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>

namespace halvora {

struct QueryWatch::State {
  std::mutex mutex;
  // While the watch reads plans, on the connections it watches.
  bool paused = false;
  std::vector<sqlite3*> handles;
  std::vector<Run> runs;
};

namespace {

// Takes every idle connection of the pool at once, nested, so that none is
// handed out twice, and gives each to `watch`.
void each_idle(SqliteStore& store, std::size_t left, const std::function<void(sqlite::Connection&)>& watch) {
  if (left == 0) return;
  (void)store.on_connection([&](sqlite::Connection& connection) -> StoreResult<void> {
    watch(connection);
    each_idle(store, left - 1, watch);
    return {};
  });
}

// The name a plan's line reads from: the word after its verb.
std::string_view source_of(std::string_view line, std::string_view verb) {
  line.remove_prefix(verb.size());
  return line.substr(0, line.find(' '));
}

}  // namespace

int QueryWatch::traced(unsigned type, void* context, void* p, void* x) {
  auto* state = static_cast<State*>(context);
  auto* statement = static_cast<sqlite3_stmt*>(p);
  if (type == SQLITE_TRACE_STMT) {
    // A trigger's subprogram is part of the run its statement began.
    if (std::string_view(static_cast<const char*>(x)).starts_with("--")) return 0;
    for (int counter : {SQLITE_STMTSTATUS_VM_STEP, SQLITE_STMTSTATUS_SORT,
                        SQLITE_STMTSTATUS_FULLSCAN_STEP}) {
      sqlite3_stmt_status(statement, counter, 1);
    }
    return 0;
  }
  std::lock_guard lock(state->mutex);
  if (state->paused) return 0;
  state->runs.push_back(Run{
      .sql = sqlite3_sql(statement),
      .steps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0),
      .sorts = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_SORT, 0),
      .scan_steps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0),
      .plan = {}});
  return 0;
}

QueryWatch::QueryWatch(SqliteStore& store) : store_(store), state_(std::make_unique<State>()) {
  each_idle(store_, store_.idle_connections(), [&](sqlite::Connection& connection) {
    state_->handles.push_back(connection.handle());
    sqlite3_trace_v2(connection.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &traced,
                     state_.get());
  });
}

QueryWatch::~QueryWatch() {
  for (sqlite3* handle : state_->handles) sqlite3_trace_v2(handle, 0, nullptr, nullptr);
}

std::vector<QueryWatch::Run> QueryWatch::take() {
  std::vector<Run> runs;
  {
    std::lock_guard lock(state_->mutex);
    runs.swap(state_->runs);
    state_->paused = true;
  }
  for (Run& run : runs) {
    (void)store_.on_connection([&](sqlite::Connection& connection) -> StoreResult<void> {
      auto explained = connection.prepare("EXPLAIN QUERY PLAN " + run.sql);
      if (!explained) {
        run.plan.push_back("not planned: " + explained.error().text);
        return {};
      }
      while (explained->step().value_or(false)) run.plan.emplace_back(explained->text(3));
      return {};
    });
  }
  std::lock_guard lock(state_->mutex);
  state_->paused = false;
  return runs;
}

std::optional<std::string> QueryWatch::unindexed(const Run& run) {
  // A subquery's rows, read back or sorted again, are the page it gave.
  const auto subquery = [&](std::string_view name) {
    for (std::string_view line : run.plan) {
      for (std::string_view verb : {"CO-ROUTINE ", "MATERIALIZE "}) {
        if (line.starts_with(verb) && source_of(line, verb) == name) return true;
      }
    }
    return false;
  };
  const bool has_subquery = std::ranges::any_of(run.plan, [](std::string_view line) {
    return line.starts_with("CO-ROUTINE ") || line.starts_with("MATERIALIZE ");
  });
  for (const std::string& line : run.plan) {
    const std::string_view text = line;
    if (text.starts_with("not planned")) return line;
    // An index made for the one statement reads the whole table to make it.
    if (text.find("AUTOMATIC") != std::string_view::npos) return line;
    if (text.starts_with("USE TEMP B-TREE") && !has_subquery) return line;
    if (!text.starts_with("SCAN ")) continue;
    if (text == "SCAN CONSTANT ROW" || text.find("VIRTUAL TABLE") != std::string_view::npos) continue;
    if (!subquery(source_of(text, "SCAN "))) return line;
  }
  return std::nullopt;
}

}  // namespace halvora
