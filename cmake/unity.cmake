# Each target's sources are compiled in batches, one unit per batch: at -O0
# with the sanitizers, three quarters of a test unit's code is the inline and
# template functions its headers bring, generated again in every unit that
# uses them, and with the optimizer each unit optimizes them again too. A
# batch generates them once.
#
# A source whose file-local names (anonymous namespace, static) are also
# another source's of its target is compiled alone, and so is one that
# defines macros for the headers it includes, which would reach the sources
# after it in a batch.
set(halvora_unit_alone
  codec/text_source.cc
  codec/toml_library.cc
  halvora-core/actions_test.cc
  halvora-core/clock_test.cc
  halvora-core/filament_signal_test.cc
  halvora-core/filament_test.cc
  halvora-core/kinds_test.cc
  halvora-core/records/action.cc
  halvora-core/records/charge_test.cc
  halvora-core/records/intervention.cc
  halvora-core/records/intervention_test.cc
  halvora-core/records/manifest.cc
  halvora-core/records/policy.cc
  halvora-core/records/policy_test.cc
  halvora-core/records/preflight.cc
  halvora-core/records/preflight_test.cc
  halvora-core/records/print_test.cc
  halvora-core/records/spool.cc
  halvora-core/records/spool_command_test.cc
  halvora-core/road_store_test.cc
  halvora-core/spool_commands_test.cc
  halvora-core/start_road_test.cc
  halvora-core/store.cc
  halvora-core/trust_marks_test.cc
  halvora-core/turn_record_test.cc
  halvora-core/turn_test.cc
  halvora-core/unobserved_test.cc
  halvora-core/waiting_test.cc
  halvora-octoprint/files_test.cc
  halvora-printer-api/state_test.cc
  halvora-server/start/agent_test.cc
  halvora-server/start/credential_files.cc
  halvora-server/loops/reconcile_test.cc
  halvora-server/api/wire.cc
  halvora-store-sqlite/notify_store_test.cc
  halvora-store-sqlite/sqlite/actions_test.cc
  halvora-store-sqlite/sqlite/filament_test.cc
  halvora-store-sqlite/sqlite/timeline_test.cc
  halvora-supervisor-api/session.cc
  halvora-supervisor-api/spend.cc
  halvora-tessary/sign_in_test.cc
  halvora-tessary/supervisor_test.cc
  halvora-types/event_test.cc
  halvora-types/reported_test.cc
  halvora-types/timestamp_test.cc
  tessary-core/io/cgroup_test.cc
  tessary-core/io/reaper.cc
  tessary-core/io/runner_test.cc
  tessary-core/io/session_test.cc
)
foreach(source ${halvora_unit_alone})
  # The property belongs to the directory whose targets list the source.
  string(REGEX MATCH "^[^/]+" component "${source}")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/${source}
    DIRECTORY ${PROJECT_SOURCE_DIR}/${component}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
