/*
 * Creates a throwaway PostgreSQL cluster in a temporary directory, starts it on a free loopback
 * port and removes it afterwards. start() runs initdb and pg_ctl as child processes, switching to
 * the postgres user when the tests run as root. An optional watcher process cleans up even if the
 * test program dies; otherwise the destructor does it. shared_postgres() gives a whole process one
 * server, taken from the CTest fixture or started on first use, and unique_schema_name() keeps
 * tests on that server apart.
 */
#include "support/pg_cluster.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace corvane::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRunUser = "/usr/sbin/runuser";

std::optional<fs::path> find_bin_dir() {
  // A folder named by the variable is taken unchecked; the search below accepts a version, newest
  // first, only if both programs are there.
  if (const char* env = std::getenv("CORVANE_PG_BIN"); env != nullptr && *env != '\0') return fs::path(env);
  for (const char* v : {"17", "16", "15"}) {
    fs::path p = fs::path("/usr/lib/postgresql") / v / "bin";
    std::error_code ec;
    if (fs::exists(p / "initdb", ec) && fs::exists(p / "pg_ctl", ec)) return p;
  }
  return std::nullopt;
}

bool as_root() { return ::geteuid() == 0; }

// argv run as the server's user: through runuser as root (initdb refuses root).
std::vector<std::string> as_server_user(std::vector<std::string> argv) {
  if (!as_root()) return argv;
  // The "--" ends runuser's own options, so that flags such as -D reach the command.
  std::vector<std::string> out = {kRunUser, "-u", "postgres", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Runs argv with standard output and error appended to `log`; the exit status, or -1.
int run(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  // The pointers borrow from argv, which must stay alive until the spawn. posix_spawn wants
  // non-const pointers but does not write through them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order: descriptor 2 copies 1 only after 1 has been opened on the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a full path.
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped. A child killed
  // by a signal has no exit status and gives -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives 0 on failure. The port is free again once the socket closes, so it is only a candidate,
// and start() tries several.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the end, where the failure is usually reported: of 2000 characters the last 1500 remain.
std::string tail(const std::string& text, std::size_t n = 1500) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

tl::expected<std::unique_ptr<PgCluster>, std::string> PgCluster::start(bool watch) {
  const auto bin = find_bin_dir();
  if (!bin) return tl::unexpected(std::string("no initdb/pg_ctl under /usr/lib/postgresql/*/bin (scripts/dev setup installs them)"));
  if (as_root() && (::getpwnam("postgres") == nullptr || ::access(kRunUser, X_OK) != 0))
    return tl::unexpected(std::string("running as root needs the user postgres and runuser"));

  std::string templ = (fs::temp_directory_path() / "corvane-pg-XXXXXX").string();
  // Replaces the X's inside templ itself, so the real name exists only after this call.
  if (::mkdtemp(templ.data()) == nullptr) return tl::unexpected(std::string("mkdtemp failed"));
  std::unique_ptr<PgCluster> c(new PgCluster());
  // With dir_ set, the early returns below leave the removal of the directory to the destructor.
  c->dir_ = templ;
  if (as_root()) {
    const passwd* pw = ::getpwnam("postgres");
    // mkdtemp makes the directory accessible to its owner alone, so initdb, running as postgres,
    // could not write there without the change of owner.
    if (::chown(templ.c_str(), pw->pw_uid, pw->pw_gid) != 0) return tl::unexpected(std::string("chown failed"));
  }
  const fs::path data = c->dir_ / "data";
  const fs::path log = c->dir_ / "setup.log";
  // The log file is opened by the spawning process (root), so it may live in the dir.
  if (run(as_server_user({(*bin / "initdb").string(), "-D", data.string(), "-U", "postgres", "-A", "trust", "-E",
                          "UTF8", "--locale=C", "--no-sync"}),
          log) != 0)
    return tl::unexpected("initdb failed: " + tail(read_file(log)));

  for (int attempt = 0; attempt < 5; ++attempt) {
    c->port_ = free_port();
    // The data is thrown away, so syncing to disk is turned off for speed. The -k option puts the
    // Unix socket into the cluster's directory, so no system-wide socket folder needs to be
    // writable.
    const std::string opts = fmt::format(
        "-p {} -c listen_addresses=127.0.0.1 -k {} -c fsync=off -c full_page_writes=off -c synchronous_commit=off "
        "-c max_connections=200 -c shared_buffers=16MB",
        c->port_, c->dir_.string());
    const int rc = run(as_server_user({(*bin / "pg_ctl").string(), "-D", data.string(), "-l",
                                       (c->dir_ / "server.log").string(), "-w", "-t", "60", "-s", "-o", opts, "start"}),
                       log);
    if (rc == 0) {
      // Started only once the server is up, so failed attempts leave no watcher behind.
      if (watch) c->watch_for_exit();
      return c;
    }
    // Another program may have taken the port between the probe and the start: retry.
    run(as_server_user({(*bin / "pg_ctl").string(), "-D", data.string(), "-m", "immediate", "-s", "stop"}), log);
  }
  // Both logs lie in the directory that stop_at deletes, so they are read first. Clearing dir_
  // then tells the destructor that nothing is left to do.
  const std::string why = tail(read_file(c->dir_ / "server.log")) + tail(read_file(log));
  stop_at(c->dir_);
  c->dir_.clear();
  return tl::unexpected("the server did not start: " + why);
}

// A child process that waits for this one to end (its pipe closes however that happens)
// and then stops the server and removes its directory.
void PgCluster::watch_for_exit() {
  int fds[2];
  // Close-on-exec keeps the write end out of every spawned program, the watcher included; a copy
  // held there would keep the pipe open and its end would never be seen. Without a pipe there is
  // no watcher, and the destructor stops the server itself.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const auto bin = find_bin_dir();
  const std::string pg_ctl = (*bin / "pg_ctl").string();
  std::string stop = as_root() ? fmt::format("{} -u postgres -- {}", kRunUser, pg_ctl) : pg_ctl;
  // cat blocks until the pipe closes. The PG_VERSION check means rm -rf runs only on a directory
  // that still holds a cluster.
  const std::string script = fmt::format(
      "cat >/dev/null; if [ -f \"$1/data/PG_VERSION\" ]; then {} -D \"$1/data\" -m immediate -s stop "
      ">/dev/null 2>&1; rm -rf \"$1\"; fi",
      stop);
  // The second "sh" becomes $0, which makes the directory $1.
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", dir_.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // outlives a Ctrl-C of the test's group
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &fa, &attr, args.data(), environ) == 0) {
    // This process keeps the write end open for as long as the cluster lives; the read end belongs
    // to the watcher alone.
    watcher_pid_ = pid;
    watcher_fd_ = fds[1];
  } else {
    ::close(fds[1]);
  }
  ::close(fds[0]);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
}

// With a watcher, closing the pipe hands it the work, and waiting for it means the directory has
// been dealt with when the destructor returns. A released cluster, or one without a directory, is
// left alone.
PgCluster::~PgCluster() {
  if (released_ || dir_.empty()) return;
  if (watcher_pid_ > 0) {
    ::close(watcher_fd_);  // the watcher stops the server now
    int status = 0;
    while (::waitpid(watcher_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  stop_at(dir_);
}

// Needs only the directory, not a PgCluster. The immediate mode skips a clean shutdown, which is
// enough for data about to be deleted, and errors while removing files are ignored.
void PgCluster::stop_at(const fs::path& dir) {
  if (const auto bin = find_bin_dir(); bin && fs::exists(dir / "data" / "PG_VERSION"))
    run(as_server_user({(*bin / "pg_ctl").string(), "-D", (dir / "data").string(), "-m", "immediate", "-s", "stop"}),
        "/dev/null");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string PgCluster::url() const { return fmt::format("postgresql://postgres@127.0.0.1:{}/postgres", port_); }

const SharedPostgres& shared_postgres() {
  static SharedPostgres shared;
  static std::unique_ptr<PgCluster> own;
  static std::once_flag once;
  std::call_once(once, [] {
    // Under CTest the fixture's start step wrote "url" or "unavailable" and a text.
    if (const char* state = std::getenv("CORVANE_TEST_PG_STATE"); state != nullptr && fs::exists(state)) {
      // The first line says which of the two fields the second line fills. If the value is empty,
      // the code goes on to start a server of its own.
      std::ifstream in(state);
      std::string kind, value;
      std::getline(in, kind);
      std::getline(in, value);
      (kind == "url" ? shared.url : shared.unavailable) = value;
      if (!shared.url.empty() || !shared.unavailable.empty()) return;
    }
    auto c = PgCluster::start();
    if (!c) {
      shared.unavailable = c.error();
      return;
    }
    // The static owner keeps the server running until the process ends, so the URL stays valid for
    // all later callers.
    own = std::move(*c);
    shared.url = own->url();
  });
  return shared;
}

std::string unique_schema_name() {
  static std::atomic<int> counter{0};
  std::string base = "t";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    base += "_";
    base += info->test_suite_name();
    base += "_";
    base += info->name();
  }
  std::string name;
  for (char ch : base) {
    // The cast matters because isalnum and tolower are undefined for negative char values.
    const auto u = static_cast<unsigned char>(ch);
    name += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  // PostgreSQL cuts identifiers at 63 bytes, so the readable part is shortened before the unique
  // ending is added. Suite "PgJobs", test "Claim/0", process 812 and counter 3 give
  // "t_pgjobs_claim_0_812_3"; the process id separates parallel programs, the counter calls within
  // one.
  if (name.size() > 40) name.resize(40);
  return fmt::format("{}_{}_{}", name, ::getpid(), counter++);
}

}  // namespace corvane::test
