// What an operator's `sqlite3` shell does to the server's database, without
// the shell: opens it read-write, reads, optionally copies it as `.backup`
// does, and closes it.
//
//   outside_reader DATABASE [BACKUP]
//
// Prints the number of schema rows it read; exits 0 when every step worked.
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: outside_reader DATABASE [BACKUP]\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "outside_reader: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  int status = 0;
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &count, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    std::printf("%d\n", sqlite3_column_int(count, 0));
  } else {
    std::fprintf(stderr, "outside_reader: %s\n", sqlite3_errmsg(db));
    status = 1;
  }
  sqlite3_finalize(count);
  if (status == 0 && argc == 3) {
    sqlite3* copy = nullptr;
    sqlite3_backup* backup = nullptr;
    if (sqlite3_open(argv[2], &copy) == SQLITE_OK &&
        (backup = sqlite3_backup_init(copy, "main", db, "main")) != nullptr) {
      if (sqlite3_backup_step(backup, -1) != SQLITE_DONE) status = 1;
      if (sqlite3_backup_finish(backup) != SQLITE_OK) status = 1;
    } else {
      status = 1;
    }
    if (status != 0) {
      std::fprintf(stderr, "outside_reader: the backup failed: %s\n", sqlite3_errmsg(copy));
    }
    sqlite3_close(copy);
  }
  if (sqlite3_close(db) != SQLITE_OK) status = 1;
  return status;
}
