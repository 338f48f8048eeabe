#include "platform/sqlite.hpp"
#include "platform/sqlite_vfs.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = SqliteConnection::open(dir_.file("t.db").string());
    ASSERT_TRUE(c) << c.error().display();
    conn_.emplace(std::move(*c));
    ASSERT_TRUE(conn_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL, n INTEGER)"));
  }
  SqliteConnection& conn() { return *conn_; }
  std::int64_t count_rows() {
    auto st = conn().prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(st && st->step());
    return *st->int64(0);
  }

  test::TempDir dir_;
  std::optional<SqliteConnection> conn_;
};

TEST_F(SqliteTest, BindsStepsAndReadsBack) {
  auto ins = conn().prepare("INSERT INTO t (name, score, n) VALUES (?1, ?2, ?3)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind_text(1, std::string_view("a\0b", 3)));  // embedded NUL survives
  ASSERT_TRUE(ins->bind_double(2, 1.5));
  ASSERT_TRUE(ins->bind_null(3));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(conn().last_insert_rowid(), 1);
  EXPECT_EQ(conn().changes(), 1);

  auto sel = conn().prepare("SELECT id, name, score, n FROM t WHERE id = ?1");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->bind_int64(1, 1));
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(*sel->int64(0), 1);
  EXPECT_EQ(*sel->text(1), std::string("a\0b", 3));
  EXPECT_DOUBLE_EQ(*sel->real(2), 1.5);
  EXPECT_EQ(*sel->optional_text(3), std::nullopt);
  EXPECT_EQ(*sel->optional_int64(3), std::nullopt);
  EXPECT_FALSE(*sel->step());
}

TEST_F(SqliteTest, TypedReadsRefuseNullOtherClassesAndOverflow) {
  ASSERT_TRUE(conn().execute("INSERT INTO t (name, score, n) VALUES (NULL, 2, 4294967296)"));
  auto sel = conn().prepare("SELECT name, score, n, 'x' FROM t");
  ASSERT_TRUE(sel && *sel->step());
  struct Case {
    const char* name;
    SqliteResult<void> (*read)(const SqliteStatement&);
    int column;
  };
  const Case cases[] = {
      {"null_as_text", [](const SqliteStatement& s) { return s.text(0).map([](auto&&) {}); }, 0},
      {"null_as_int", [](const SqliteStatement& s) { return s.int64(0).map([](auto&&) {}); }, 0},
      {"int_as_text", [](const SqliteStatement& s) { return s.text(1).map([](auto&&) {}); }, 1},
      {"text_as_int", [](const SqliteStatement& s) { return s.int64(3).map([](auto&&) {}); }, 3},
      {"int_beyond_32_bits", [](const SqliteStatement& s) { return s.int32(2).map([](auto&&) {}); }, 2},
      {"text_as_optional_text_of_int", [](const SqliteStatement& s) { return s.optional_text(2).map([](auto&&) {}); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read(*sel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SqliteError::Kind::conversion);
    EXPECT_EQ(r.error().column, c.column);
  }
  // A REAL column read also takes an integer value.
  EXPECT_DOUBLE_EQ(*sel->real(1), 2.0);
  EXPECT_EQ(*sel->int64(2), 4294967296);
  // Outside the row's columns is misuse, not a crash.
  EXPECT_EQ(sel->text(9).error().kind, SqliteError::Kind::misuse);
}

TEST_F(SqliteTest, OnlyNumberedParametersAndSingleStatements) {
  struct Case {
    const char* name;
    const char* sql;
    bool ok;
  };
  const Case cases[] = {
      {"numbered", "SELECT ?1, ?2", true},
      {"anonymous", "SELECT ?", false},
      {"named_colon", "SELECT :a", false},
      {"named_at", "SELECT @a", false},
      {"named_dollar", "SELECT $a", false},
      {"two_statements", "SELECT 1; SELECT 2", false},
      {"trailing_semicolon", "SELECT 1;  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = conn().prepare(c.sql);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().kind, SqliteError::Kind::misuse);
    }
  }
  auto st = conn().prepare("SELECT ?1");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->bind_int64(2, 1));  // no such slot
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessageAndCode) {
  auto bad = conn().prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SqliteError::Kind::sqlite);
  EXPECT_NE(bad.error().display().find("syntax error"), std::string::npos) << bad.error().display();

  ASSERT_TRUE(conn().execute("INSERT INTO t (name) VALUES ('dup')"));
  auto dup = conn().execute("INSERT INTO t (name) VALUES ('dup')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is_constraint());
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed: t.name"), std::string::npos) << dup.error().message;
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = SqliteTransaction::begin_immediate(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO t (name) VALUES ('gone')"));
    EXPECT_TRUE(conn().in_transaction());
  }
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(count_rows(), 0);
  {
    auto tx = SqliteTransaction::begin_immediate(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("INSERT INTO t (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(SqliteTest, CachedStatementsAreLentAgainResetAndCleared) {
  constexpr std::string_view kInsert = "INSERT INTO t (name, n) VALUES (?1, ?2)";
  SqliteStatement* first = nullptr;
  {
    auto ins = conn().prepare_cached(kInsert);
    ASSERT_TRUE(ins) << ins.error().display();
    first = &**ins;
    std::string name = "borrowed";
    ASSERT_TRUE((*ins)->bind_text_borrowed(1, name));
    ASSERT_TRUE((*ins)->bind_int64(2, 7));
    ASSERT_TRUE((*ins)->run());
    EXPECT_EQ(conn().last_insert_rowid(), 1);
  }
  {
    // The same statement again, runnable and with no binding left (a borrowed text would
    // dangle): unbound parameters are NULL.
    auto again = conn().prepare_cached(kInsert);
    ASSERT_TRUE(again);
    EXPECT_EQ(&**again, first);
    ASSERT_TRUE((*again)->run());
    EXPECT_EQ(conn().last_insert_rowid(), 2);
    // While it is lent, the same text gets a statement of its own.
    auto nested = conn().prepare_cached(kInsert);
    ASSERT_TRUE(nested);
    EXPECT_NE(&**nested, first);
    ASSERT_TRUE((*nested)->bind_text(1, "nested"));
    ASSERT_TRUE((*nested)->run());
    // A moved handle gives the statement back once, when the new owner goes.
    auto moved = std::move(*again);
  }
  {
    auto back = conn().prepare_cached(kInsert);
    ASSERT_TRUE(back);
    EXPECT_EQ(&**back, first);
  }
  auto sel = conn().prepare("SELECT COUNT(*), COUNT(name), COUNT(n), MAX(name = 'borrowed') FROM t");
  ASSERT_TRUE(sel && *sel->step());
  EXPECT_EQ(*sel->int64(0), 3);
  EXPECT_EQ(*sel->int64(1), 2);
  EXPECT_EQ(*sel->int64(2), 1);
  EXPECT_EQ(*sel->int64(3), 1);
  sel = conn().prepare("SELECT 1");  // finalizes the count

  // A failed run leaves the statement usable; kept statements stop neither a
  // transaction's commit nor a vacuum, and a cached transaction runs as before.
  {
    auto tx = SqliteTransaction::begin_immediate(conn());
    ASSERT_TRUE(tx);
    auto dup = conn().prepare_cached(kInsert);
    ASSERT_TRUE(dup && (*dup)->bind_text(1, "borrowed"));
    auto failed = (*dup)->run();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_constraint());
    ASSERT_TRUE(tx->commit());
  }
  {
    auto ok = conn().prepare_cached(kInsert);
    ASSERT_TRUE(ok && (*ok)->bind_text(1, "after") && (*ok)->run());
  }
  EXPECT_EQ(count_rows(), 4);
  EXPECT_TRUE(conn().vacuum());
  EXPECT_TRUE(conn().checkpoint_restart());
  EXPECT_FALSE(conn().prepare_cached("SELECT 1; SELECT 2"));
}

TEST_F(SqliteTest, PragmaReadsAndVacuum) {
  EXPECT_EQ(*conn().pragma_text("journal_mode=WAL"), std::optional<std::string>("wal"));
  EXPECT_EQ(*conn().pragma_text("foreign_keys"), std::optional<std::string>("0"));
  ASSERT_TRUE(conn().execute("PRAGMA foreign_keys = ON"));
  EXPECT_EQ(*conn().pragma_text("foreign_keys"), std::optional<std::string>("1"));
  EXPECT_TRUE(conn().vacuum());
}

// SQLite keeps no counts of its memory in this program (each count takes a lock of the
// whole process): whatever a connection holds and does, the count stays at nothing.
TEST_F(SqliteTest, SqliteKeepsNoCountOfItsMemory) {
  ASSERT_TRUE(conn().execute("INSERT INTO t (name, n) VALUES ('" + std::string(100'000, 'x') + "', 1)"));
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(sqlite3_memory_used(), 0);
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

TEST(SqliteOpen, MissingDirectoryAndNulFail) {
  test::TempDir dir;
  auto missing = SqliteConnection::open((dir.path() / "no" / "such" / "x.db").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SqliteError::Kind::sqlite);
  EXPECT_NE(missing.error().message.find("unable to open"), std::string::npos) << missing.error().message;
  EXPECT_FALSE(SqliteConnection::open(std::string("a\0b", 3)));
  SqliteOpenOptions ro;
  ro.create = false;
  EXPECT_FALSE(SqliteConnection::open(dir.file("absent.db").string(), ro));
}

TEST(SqliteOpen, BusyWriterTimesOutWithBusyError) {
  test::TempDir dir;
  SqliteOpenOptions quick;
  quick.busy_timeout_ms = 50;
  auto a = SqliteConnection::open(dir.file("b.db").string(), quick);
  auto b = SqliteConnection::open(dir.file("b.db").string(), quick);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->execute("CREATE TABLE x (v INTEGER)"));
  auto tx = SqliteTransaction::begin_immediate(*a);
  ASSERT_TRUE(tx);
  auto blocked = b->execute("INSERT INTO x VALUES (1)");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is_busy()) << blocked.error().display();
}

// A counter of /proc/self/io ("syscr:", "syscw:"), -1 when there is none.
std::int64_t io_calls(std::string_view counter) {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == counter) return value;
  }
  return -1;
}

// Write and read calls this process has made.
std::int64_t write_calls() { return io_calls("syscw:"); }
std::int64_t read_calls() { return io_calls("syscr:"); }

// The log's frames are gathered into large writes: every committed row is seen by a second
// connection and after a reopen, a transaction larger than the page cache (frames written
// before the commit) that rolls back leaves nothing behind for the next writer, and a
// commit of some 1,000 frames costs a few dozen write calls instead of two per frame.
TEST(SqliteGatheredLog, CommitsReachTheLogWholeInFewWrites) {
  test::TempDir dir;
  const std::string path = dir.file("g.db").string();
  auto a = SqliteConnection::open(path);
  auto b = SqliteConnection::open(path);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(*a->pragma_text("journal_mode=WAL"), std::optional<std::string>("wal"));
  ASSERT_TRUE(a->execute("CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
  const auto insert = [](SqliteConnection& c, int id, std::size_t bytes) {
    auto st = c.prepare("INSERT INTO big (id, body) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_int64(1, id));
    ASSERT_TRUE(st->bind_text(2, std::string(bytes, static_cast<char>('a' + id % 26))));
    ASSERT_TRUE(st->run());
  };
  const auto rows = [](SqliteConnection& c) {
    auto st = c.prepare("SELECT COUNT(*), COALESCE(SUM(LENGTH(body)), 0) FROM big");
    EXPECT_TRUE(st && st->step());
    return std::pair{*st->int64(0), *st->int64(1)};
  };

  const std::int64_t before = write_calls();
  {
    auto tx = SqliteTransaction::begin_immediate(*a);
    ASSERT_TRUE(tx);
    for (int id = 1; id <= 10; ++id) insert(*a, id, 400'000);  // about 1,000 frames of 4 KB
    ASSERT_TRUE(tx->commit());
  }
  const std::int64_t commit_writes = write_calls() - before;
  if (before >= 0) {  // one write call per frame header and page: over 2,000
    EXPECT_LT(commit_writes, 100) << "write calls for one commit of ~1,000 frames";
  }
  EXPECT_EQ(rows(*b), (std::pair<std::int64_t, std::int64_t>{10, 4'000'000}));

  {  // 8 MB in one transaction spills frames into the log before it rolls back
    auto tx = SqliteTransaction::begin_immediate(*a);
    ASSERT_TRUE(tx);
    for (int id = 11; id <= 30; ++id) insert(*a, id, 400'000);
  }
  EXPECT_FALSE(a->in_transaction());
  for (int id = 31; id <= 33; ++id) insert(*b, id, 5'000);  // the other connection writes where they were
  EXPECT_EQ(rows(*a), (std::pair<std::int64_t, std::int64_t>{13, 4'015'000}));
  insert(*a, 34, 100);
  EXPECT_EQ(rows(*b), (std::pair<std::int64_t, std::int64_t>{14, 4'015'100}));

  a.value() = *SqliteConnection::open(path);  // the old connection closes
  b.value() = *SqliteConnection::open(path);
  EXPECT_EQ(rows(*b), (std::pair<std::int64_t, std::int64_t>{14, 4'015'100}));
  EXPECT_EQ(*b->pragma_text("integrity_check"), std::optional<std::string>("ok"));
}


// A reader that reads ahead: the records it reads are the file's byte for byte; what
// another connection commits and a checkpoint then copies into the file over the very
// pages it read before is what its next statement reads, with a log and with a rollback
// journal; and a walk over records of many pages costs a fraction of the read calls.
TEST(SqliteReadAhead, ReadsWhatIsCommittedInFewerCalls) {
  const auto body = [](int id, int generation) {
    std::string out(120'000 + static_cast<std::size_t>(id) * 1'000, ' ');
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = static_cast<char>('a' + (id * 7 + k / 97 + generation) % 26);
    return out;
  };
  for (const std::string mode : {"wal", "delete"}) {
    SCOPED_TRACE(mode);
    test::TempDir dir;
    const std::string path = dir.file("r.db").string();
    auto writer = SqliteConnection::open(path);
    ASSERT_TRUE(writer);
    ASSERT_EQ(*writer->pragma_text("journal_mode=" + mode), std::optional<std::string>(mode));
    ASSERT_TRUE(writer->execute("CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
    const auto store = [&](std::string_view sql, int generation, bool checkpoint) {
      for (int id = 1; id <= 12; ++id) {
        auto st = writer->prepare(sql);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_int64(1, id));
        ASSERT_TRUE(st->bind_text(2, body(id, generation)));
        ASSERT_TRUE(st->run());
      }
      if (mode == "wal" && checkpoint) {
        ASSERT_TRUE(writer->pragma_text("wal_checkpoint(TRUNCATE)"));
      }
    };
    store("INSERT INTO big (id, body) VALUES (?1, ?2)", 0, true);

    const auto reader = [&](bool ahead) {
      SqliteOpenOptions options;
      options.create = false;
      options.read_only = true;
      options.uri = false;
      options.read_ahead = ahead;
      auto c = SqliteConnection::open(path, options);
      EXPECT_TRUE(c);
      EXPECT_TRUE(c->execute("PRAGMA mmap_size=0"));
      return std::move(*c);
    };
    // The read calls one walk over every record took; each record checked.
    const auto walk = [&](SqliteConnection& c, int generation) {
      const std::int64_t before = read_calls();
      auto st = c.prepare("SELECT id, body FROM big ORDER BY id");
      EXPECT_TRUE(st);
      int rows = 0;
      while (*st->step()) {
        const int id = static_cast<int>(*st->int64(0));
        EXPECT_EQ(*st->text_view(1), body(id, generation)) << "record " << id;
        ++rows;
      }
      EXPECT_EQ(rows, 12);
      return read_calls() - before;
    };
    SqliteConnection plain = reader(false);
    SqliteConnection ahead = reader(true);
    const std::int64_t plain_calls = walk(plain, 0);
    const std::int64_t ahead_calls = walk(ahead, 0);
    if (plain_calls >= 0) {  // some 400 pages, one read each without read-ahead
      EXPECT_LT(ahead_calls * 4, plain_calls) << "read calls with read-ahead " << ahead_calls << ", without "
                                              << plain_calls;
    }
    store("UPDATE big SET body = ?2 WHERE id = ?1", 1, true);  // the freed pages are taken again
    walk(ahead, 1);
    store("UPDATE big SET body = ?2 WHERE id = ?1", 2, false);  // with a log: read from there
    walk(ahead, 2);
    walk(plain, 2);
    // One record read, rewritten in place (a record of the same size keeps its pages),
    // read again.
    const auto read_one = [&](int id, int generation) {
      auto st = ahead.prepare("SELECT body FROM big WHERE id = ?1");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind_int64(1, id));
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(*st->text_view(0), body(id, generation)) << "record " << id << " generation " << generation;
    };
    for (int generation = 3; generation <= 5; ++generation) {
      read_one(7, generation - 1);
      auto st = writer->prepare("UPDATE big SET body = ?1 WHERE id = 7");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->bind_text(1, body(7, generation)));
      ASSERT_TRUE(st->run());
      if (mode == "wal") {
        ASSERT_TRUE(writer->pragma_text("wal_checkpoint(TRUNCATE)"));
      }
      read_one(7, generation);
    }
  }
}

// The room a growing checkpoint's copy lands in is allocated ahead where the file system
// can, and written with zeros where it cannot: both ways are run.
struct GrowthReservation {
  explicit GrowthReservation(bool zeros) { detail::reserve_growth_with_zeros(zeros); }
  ~GrowthReservation() { detail::reserve_growth_with_zeros(false); }
  GrowthReservation(const GrowthReservation&) = delete;
  GrowthReservation& operator=(const GrowthReservation&) = delete;
};

// A checkpoint reads the log's frames that follow each other in large reads and writes the
// pages that grow the database in large writes, whatever the connection's synchronous
// level. With the log emptied, every row reads back from the database file alone: pages
// rewritten by later commits (frames out of page order), and a checkpoint that runs while
// a reader holds back part of the log (marked copied without a sync) and another
// connection commits, after which a second reader that starts reads the copied pages from
// the file.
TEST(SqliteGatheredLog, CheckpointsReadTheLogInLargeReads) {
  for (const auto& [level, zeros] : {std::pair{"NORMAL", false}, std::pair{"OFF", false}, std::pair{"NORMAL", true}}) {
    SCOPED_TRACE(std::string(level) + (zeros ? ", growth reserved with zeros" : ", growth allocated"));
    const GrowthReservation reservation(zeros);
    test::TempDir dir;
    const std::string path = dir.file("c.db").string();
    auto a = SqliteConnection::open(path);
    auto c = SqliteConnection::open(path);
    auto reader = SqliteConnection::open(path);
    ASSERT_TRUE(a && c && reader);
    ASSERT_EQ(*a->pragma_text("journal_mode=WAL"), std::optional<std::string>("wal"));
    for (auto* conn : {&*a, &*c}) ASSERT_TRUE(conn->execute("PRAGMA wal_autocheckpoint=0"));
    ASSERT_TRUE(c->execute(std::string("PRAGMA synchronous=") + level));
    ASSERT_TRUE(a->execute("CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
    std::map<int, std::string> expected;
    const auto put = [&](int id, char letter, std::size_t bytes) {
      auto st = a->prepare("INSERT OR REPLACE INTO big (id, body) VALUES (?1, ?2)");
      ASSERT_TRUE(st);
      std::string body(bytes, letter);
      body[bytes / 2] = static_cast<char>('A' + id % 26);  // not one byte repeated
      ASSERT_TRUE(st->bind_int64(1, id));
      ASSERT_TRUE(st->bind_text(2, body));
      ASSERT_TRUE(st->run());
      expected[id] = std::move(body);
    };
    {
      auto tx = SqliteTransaction::begin_immediate(*a);
      ASSERT_TRUE(tx);
      for (int id = 1; id <= 10; ++id) put(id, static_cast<char>('a' + id), 400'000);  // about 1,000 frames
      ASSERT_TRUE(tx->commit());
    }
    put(3, 'x', 300'000);  // later frames for pages copied before
    put(7, 'y', 500'000);

    const std::int64_t before = read_calls();
    const std::int64_t writes_before = write_calls();
    const auto left = c->checkpoint_passive();
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_EQ(*left, 0);
    const std::int64_t copy_reads = read_calls() - before;
    const std::int64_t copy_writes = write_calls() - writes_before;
    if (before >= 0) {  // one read and one write call per page: over 1,000 each
      EXPECT_LT(copy_reads, 200) << "read calls for a checkpoint of ~1,000 pages";
      EXPECT_LT(copy_writes, 600) << "write calls for a checkpoint of ~1,000 pages";  // with zeros: they, then the pages
    }

    {  // a reader holds its snapshot while more is committed and a checkpoint runs
      auto tx = reader->execute("BEGIN");
      ASSERT_TRUE(tx);
      auto st = reader->prepare("SELECT COUNT(*) FROM big");
      ASSERT_TRUE(st && st->step());
      for (int id = 11; id <= 14; ++id) put(id, 'q', 200'000);
      ASSERT_TRUE(c->checkpoint_passive());
      put(2, 'z', 100'000);
      ASSERT_TRUE(reader->execute("COMMIT"));
    }
    {  // frames not yet copied, a reader whose snapshot holds them, and more after it
      for (int id = 15; id <= 18; ++id) put(id, 'r', 200'000);
      ASSERT_TRUE(reader->execute("BEGIN"));
      auto st = reader->prepare("SELECT COUNT(*) FROM big");
      ASSERT_TRUE(st && st->step());
      put(19, 's', 200'000);
      ASSERT_TRUE(c->checkpoint_passive());  // copies up to the reader's snapshot only
      auto later = SqliteConnection::open(path);
      ASSERT_TRUE(later);
      auto one = later->prepare("SELECT body FROM big WHERE id = ?1");
      ASSERT_TRUE(one);
      for (int id : {1, 2, 7, 15, 18, 19}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(one->bind_int64(1, id));
        ASSERT_TRUE(*one->step());
        EXPECT_EQ(*one->text(0), expected[id]);
        one->reset();
      }
      ASSERT_TRUE(reader->execute("COMMIT"));
    }
    ASSERT_TRUE(c->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);

    a.value() = *SqliteConnection::open(path);
    auto st = a->prepare("SELECT id, body FROM big ORDER BY id");
    ASSERT_TRUE(st);
    std::map<int, std::string> found;
    while (*st->step()) found[static_cast<int>(*st->int64(0))] = *st->text(1);
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_TRUE(found == expected);
    EXPECT_EQ(*a->pragma_text("integrity_check"), std::optional<std::string>("ok"));
  }
}

// A checkpoint whose database file may not grow (the process's file size limit) fails as
// SQLite reports it and loses nothing: the log keeps the frames, and once the file may
// grow the next checkpoint copies them all.
void check_checkpoint_that_cannot_grow_the_file() {
  test::TempDir dir;
  const std::string path = dir.file("f.db").string();
  auto a = SqliteConnection::open(path);
  ASSERT_TRUE(a);
  ASSERT_EQ(*a->pragma_text("journal_mode=WAL"), std::optional<std::string>("wal"));
  ASSERT_TRUE(a->execute("PRAGMA wal_autocheckpoint=0"));
  ASSERT_TRUE(a->execute("CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
  ASSERT_TRUE(a->checkpoint_passive());
  const auto body = [](int id) { return std::string(300'000, static_cast<char>('a' + id)); };
  for (int id = 1; id <= 6; ++id) {
    auto st = a->prepare("INSERT INTO big (id, body) VALUES (?1, ?2)");
    ASSERT_TRUE(st && st->bind_int64(1, id) && st->bind_text(2, body(id)) && st->run());
  }
  const auto file_size = std::filesystem::file_size(path);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const rlim_t limit : {static_cast<rlim_t>(file_size), static_cast<rlim_t>(file_size + 600'000)}) {
    SCOPED_TRACE(limit);
    rlimit low = old;
    low.rlim_cur = limit;  // stops the growth at once, or halfway
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const auto failed = a->checkpoint_passive();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_FALSE(failed) << "the checkpoint reported success";
  }
  std::signal(SIGXFSZ, old_handler);

  const auto left = a->checkpoint_passive();
  ASSERT_TRUE(left) << left.error().display();
  ASSERT_TRUE(a->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  a.value() = *SqliteConnection::open(path);
  auto st = a->prepare("SELECT id, body FROM big ORDER BY id");
  ASSERT_TRUE(st);
  int rows = 0;
  while (*st->step()) {
    ++rows;
    EXPECT_EQ(*st->text(1), body(static_cast<int>(*st->int64(0))));
  }
  EXPECT_EQ(rows, 6);
  EXPECT_EQ(*a->pragma_text("integrity_check"), std::optional<std::string>("ok"));
}

TEST(SqliteGatheredLog, CheckpointThatCannotGrowTheFileFailsAndLosesNothing) {
  for (const bool zeros : {false, true}) {
    SCOPED_TRACE(zeros ? "growth reserved with zeros" : "growth allocated");
    const GrowthReservation reservation(zeros);
    check_checkpoint_that_cannot_grow_the_file();
  }
}

}  // namespace
}  // namespace corvane::platform
