// The one implementation of the core's store interfaces: one SQLite database
// in the state directory, with content-addressed image files beside it.
//
// Every operation runs its SQL on the calling thread, on one pooled
// connection it holds alone; writes that must hold together run in one
// "BEGIN IMMEDIATE" transaction. Idle connections are reused most recently
// returned first and a new one is opened only when all are busy, up to
// `kMaxConnections`; the pool's mutex is held only to take or give back a
// connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "halvora-core/store.h"
#include "halvora-store-sqlite/checkpointer.h"
#include "halvora-store-sqlite/db.h"
#include "halvora-store-sqlite/hold.h"
#include "halvora-store-sqlite/schema.h"

namespace halvora {

class SqliteStore final : public PrintStore,
                          public EventStore,
                          public ImageStore,
                          public ActionStore,
                          public SessionStore,
                          public FilamentStore,
                          public TimelineStore {
 public:
  // Creates the state directory (for its owner alone) when missing, takes the
  // directory's hold, removes partial image files a crash left, and opens the
  // database at the current schema version, migrating it forward. Every
  // connection commits as `sync` says. On a file system short of room it
  // opens one connection alone (see `one_connection`) rather than none.
  static StoreResult<std::shared_ptr<SqliteStore>> open(
      const std::filesystem::path& state_dir, sqlite::schema::Sync sync = sqlite::schema::Sync::kFull);
  // The same, with the database opened as `locking` says.
  static StoreResult<std::shared_ptr<SqliteStore>> open_as(
      const std::filesystem::path& state_dir, sqlite::schema::Sync sync,
      sqlite::schema::Locking locking);

  const std::filesystem::path& state_dir() const { return state_dir_; }
  // Whether the store was opened on a file system with no room for SQLite's
  // shared-memory index: it reads and writes through one connection, which
  // holds the database alone (outside readers wait) until it is opened
  // again. Writes fail with `Full` while there is no room, and succeed again
  // once there is.
  bool one_connection() const { return alone_; }

  // Connections open at once, busy or idle. SQLite keeps a closed
  // connection's descriptor of the database open while any other holds its
  // shared lock, which in WAL mode is always: the most connections ever open
  // is what the process keeps, so it is bounded here, within the
  // descriptors a server keeps aside beside its clients'. An operation
  // beyond it waits for one given back; one nested in another never does.
  static constexpr std::size_t kMaxConnections = 32;

  // Which file the database is: its device and inode when the store opened it.
  struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };

  // PrintStore
  StoreResult<PrintRecord> open_print(std::optional<std::int64_t> provider_print_id,
                                      std::optional<std::string> file_name) override;
  StoreResult<std::optional<PrintRecord>> print(PrintId id) override;
  StoreResult<PrintRecord> open_print_as(PrintId id, std::optional<std::string> file_name) override;
  StoreResult<std::vector<PrintRecord>> open_prints() override;
  StoreResult<std::vector<PrintRecord>> prints() override;
  StoreResult<PrintPage> print_page(std::optional<Timestamp> until, std::uint32_t limit) override;
  StoreResult<PrintRecord> attach_obico_print(PrintId id, std::int64_t provider_print_id) override;
  StoreResult<PrintRecord> record_job_sighting(PrintId id, Timestamp job_started_at,
                                               std::optional<std::int64_t> print_time_s) override;
  StoreResult<std::optional<PrintRecord>> print_by_provider_id(
      std::int64_t provider_print_id) override;
  StoreResult<PrintRecord> end_print(PrintId id, const PrinterState& state, Timestamp ended_at,
                                     std::string reason) override;
  StoreResult<PrintRecord> record_narrowing(PrintId id,
                                            const ManifestNarrowing& narrowing) override;
  StoreResult<void> put_manifest(PrintId id, const JobManifest& manifest) override;
  StoreResult<std::optional<JobManifest>> manifest(PrintId id) override;

  // EventStore
  StoreResult<EventRecord> append_event(const EventDraft& draft) override;
  StoreResult<std::vector<EventRecord>> append_events(std::span<const EventDraft> drafts) override;
  StoreResult<std::vector<EventRecord>> history(const HistoryQuery& query) override;
  StoreResult<AuditPage> audit_page(PrintId print_id, std::optional<EventId> after,
                                    std::uint32_t limit) override;

  // ImageStore
  StoreResult<ImageRecord> put_image(PrintId print_id, EventId event_id,
                                     std::optional<std::string> source_url,
                                     std::string content_type,
                                     std::span<const std::uint8_t> bytes) override;
  StoreResult<ImageLookup> image(ImageId id) override;

  // The most the picture files may take; past it, each picture written
  // removes the files of the oldest pictures (their records stay) until
  // they take no more, keeping those an open print shows: its alerts', the
  // latest look's, and the one before its latest wait began. Zero: unbounded.
  void bound_pictures(std::uint64_t max_bytes) { pictures_max_bytes_ = max_bytes; }
  // The same, at once: the bytes the picture files take after it.
  StoreResult<std::uint64_t> trim_pictures(std::uint64_t max_bytes);

  // ActionStore
  StoreResult<ActionRecord> record_action(PrintId print_id, const ActionRequest& request,
                                          const PolicyDecision& decision) override;
  StoreResult<ActionRecord> record_execution(ActionId id, const ExecutionOutcome& outcome) override;
  StoreResult<RequestedAction> record_requested_action(ActionId id, PrintId print_id,
                                                       const ActionRequest& request,
                                                       const PolicyDecision& decision,
                                                       std::span<const EventDraft> events) override;
  StoreResult<ExecutedAction> record_executed_action(
      const ActionRecord& action, const ExecutionOutcome& outcome,
      const std::optional<InterventionOpening>& opening,
      std::span<const EventDraft> events) override;
  StoreResult<Intervention> open_intervention(ActionId action_id, Adjustable adjustable,
                                              std::optional<double> prior_value,
                                              double applied_value, Timestamp applied_at,
                                              Timestamp expires_at) override;
  StoreResult<InterventionSettling> settle_intervention(
      InterventionId id, const InterventionOutcome& outcome) override;
  StoreResult<std::vector<Intervention>> due_interventions(Timestamp now) override;
  StoreResult<std::vector<Intervention>> active_interventions(PrintId print_id) override;

  // SessionStore
  StoreResult<void> put_session(const SupervisionSession& session) override;
  StoreResult<std::optional<SupervisionSession>> session(PrintId print_id) override;

  // FilamentStore
  StoreResult<RegisteredSpool> register_spool(const NewSpool& spool, const Actor& actor,
                                              std::string reason, EventSource source) override;
  StoreResult<SpoolWrite> apply_spool_changes(std::vector<SpoolMutation> mutations,
                                              std::vector<Charge> charges,
                                              std::vector<Pend> pends,
                                              std::vector<EventDraft> events) override;
  StoreResult<Settlement> settle_print(PrintId print_id, PrintOutcome outcome,
                                       const EventDraft& settlement_event,
                                       std::vector<Charge> charges, std::vector<Pend> pends,
                                       std::vector<SpoolMutation> mutations) override;
  StoreResult<std::optional<PrintSettlement>> print_settlement(PrintId print_id) override;
  StoreResult<std::vector<ChargeRecord>> charges(PrintId print_id) override;
  StoreResult<std::vector<PendingCharge>> pending_charges(std::optional<std::int64_t> tool) override;
  StoreResult<std::optional<SpoolRecord>> spool(SpoolId id) override;
  StoreResult<std::vector<SpoolRecord>> spools(bool include_retired) override;
  StoreResult<std::vector<SpoolRecord>> loaded_spools() override;
  StoreResult<void> record_file_position(PrintId print_id, const FilePosition& position) override;
  StoreResult<std::optional<FilePosition>> file_position(PrintId print_id) override;
  StoreResult<std::vector<FileTally>> file_tallies() override;
  StoreResult<std::vector<EventRecord>> account_tallies(std::vector<FileTally> tallies,
                                                        std::vector<Charge> charges,
                                                        std::vector<SpoolMutation> mutations,
                                                        std::vector<EventDraft> events) override;

  // TimelineStore
  StoreResult<std::vector<EventRecord>> timeline(const TimelineQuery& query) override;
  StoreResult<TimelineTextPage> timeline_text(const TimelineQuery& query) override;
  StoreResult<Spending> turn_spending(Timestamp since) override;
  StoreResult<TurnPage> turns(const TurnQuery& query) override;

  // --- The frame the operations share. --------------------------------------

  // Runs `work` (given a connection for its exclusive use, giving a
  // StoreResult) on a pooled connection, which goes back to the pool whatever
  // the outcome. A connection the pool cannot open fails with `Database`.
  // Statement texts the operations keep in statics are allocated once and
  // never freed, so no store call that outlives `main` finds them gone.
  template <class Work>
  auto on_connection(Work&& work) -> std::invoke_result_t<Work&, sqlite::Connection&> {
    auto connection = take();
    if (!connection) return std::unexpected(std::move(connection.error()));
    Lease lease(*this, std::move(*connection));
    return work(lease.connection);
  }

  // Copies the write-ahead log into the database file and empties it, waiting
  // for the busy timeout at most: false when a reader still needed part of it.
  StoreResult<bool> fold_log();

  // How many connections wait in the pool.
  std::size_t idle_connections() const;
  // Closes the connections waiting in the pool beyond the `keep` used most
  // recently, and with them their page caches, and empties the caches of
  // those kept: what a burst of requests opened and read is given back once
  // it is over.
  void close_idle_connections(std::size_t keep);
  // Opens connections, each with the schema read, until `count` wait in the
  // pool or `kMaxConnections` are open: a burst of requests on a fresh server then finds them open instead
  // of opening them all at once.
  StoreResult<void> open_connections(std::size_t count);

  // A parent row a write names, for telling which reference refused it.
  enum class ParentTable { kPrints, kEvents, kActions, kSpools };
  struct Parent {
    std::string_view column;  // "images.event_id"
    ParentTable table;
    std::string id;
  };

  // A failed write as the caller reports it: a constraint failure names the
  // first parent that does not exist, else the first parent's column (or "a
  // declared constraint" with none); any other failure is `Database`.
  static StoreError refusal(sqlite::Connection& connection, const sqlite::Failure& failure,
                            std::initializer_list<Parent> parents);

  // Appends on the given connection, inside whatever transaction it is in.
  static StoreResult<EventRecord> append_on(sqlite::Connection& connection,
                                            const EventDraft& draft);
  // Appends the drafts in order to `appended`, then commits the transaction
  // they join.
  static StoreResult<void> append_and_commit(sqlite::Connection& connection,
                                             sqlite::Transaction& tx,
                                             std::span<const EventDraft> drafts,
                                             std::vector<EventRecord>& appended);

  // Every row of a query over the events base, in SQLite's order; room is
  // made for `expected` rows up front.
  static StoreResult<std::vector<EventRecord>> read_events(sqlite::Connection& connection,
                                                           std::string_view sql,
                                                           std::span<const sqlite::Param> params,
                                                           std::size_t expected);
  // " AND {column} >= ?n" and " AND {column} <= ?m" for the bounds given
  // (both inclusive), their instants appended to `params`.
  static std::string instant_bounds(std::vector<sqlite::Param>& params, std::string_view column,
                                    std::optional<Timestamp> since, std::optional<Timestamp> until);
  // The stored instant text of an event, or none.
  static StoreResult<std::optional<std::string>> instant_of(sqlite::Connection& connection,
                                                            EventId id);
  // Writes a print just opened.
  StoreResult<PrintRecord> insert_print(PrintRecord print);

 private:
  SqliteStore(std::filesystem::path state_dir, sqlite::schema::Sync sync,
              sqlite::DirectoryHold hold, sqlite::Connection first,
              FileIdentity database_identity, std::unique_ptr<sqlite::Checkpointer> checkpointer);
  // The same, alone: no checkpointer of its own, which would need a second
  // connection; SQLite folds the log back in the commits.
  SqliteStore(std::filesystem::path state_dir, sqlite::schema::Sync sync,
              sqlite::DirectoryHold hold, sqlite::Connection alone,
              FileIdentity database_identity);

  struct Lease {
    Lease(SqliteStore& store, sqlite::Connection taken)
        : store(store), connection(std::move(taken)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { store.give_back(std::move(connection)); }

    SqliteStore& store;
    sqlite::Connection connection;
  };

  // A connection; none once the database file was removed or replaced, whose
  // later writes would reach no file anyone opens again.
  StoreResult<sqlite::Connection> take();
  void give_back(sqlite::Connection connection);
  // A new connection, its checkpoints left to the checkpointer.
  StoreResult<sqlite::Connection> connect();

  StoreResult<std::optional<PrintRecord>> read_print(std::string_view where,
                                                     const sqlite::Param& value);
  StoreResult<PrintRecord> require_print(PrintId id);
  StoreResult<std::vector<PrintRecord>> read_prints(std::string_view sql);

  std::filesystem::path state_dir_;
  std::atomic<std::uint64_t> pictures_max_bytes_ = 0;
  std::mutex trim_mutex_;  // one trim at a time
  std::filesystem::path database_;
  sqlite::schema::Sync sync_;
  bool alone_ = false;
  FileIdentity database_identity_;
  sqlite::DirectoryHold hold_;
  // Before the connections it watches, so that it outlives them; none alone.
  std::unique_ptr<sqlite::Checkpointer> checkpointer_;
  mutable std::mutex idle_mutex_;
  std::condition_variable given_back_;
  std::vector<sqlite::Connection> idle_;
  std::size_t open_ = 0;  // idle and taken
};

}  // namespace halvora
