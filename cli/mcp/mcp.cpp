/*
 * Starts the connector in the form the arguments ask for: over standard input and output, over
 * local HTTP behind a bearer token, or by handing over to the hosted connector. run_mcp_command
 * makes that choice and, for both HTTP forms, resolves the bind address first. The local HTTP form
 * then binds the port, settles the token and builds the server, in that order, so a refused port
 * or token ends the start before any old job is marked failed. While it serves, two detached
 * threads wait for Ctrl+C on listeners of their own: one cancels the token that ends serving, the
 * other ends the process if the drain takes too long.
 */
#include "cli/hosted/connector.hpp"
#include "cli/mcp/mcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "cli/mcp/dispatch.hpp"
#include "cli/mcp/http.hpp"
#include "cli/mcp/jobs.hpp"
#include "cli/mcp/server.hpp"
#include "platform/mcp/stdio.hpp"
#include "platform/random.hpp"
#include "platform/runtime/signals.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/jobs.hpp"

namespace corvane::cli::mcp {

namespace sa = seo_analyzer;

namespace {

constexpr std::string_view kGivenLabel = "--token / PELTO_MCP_TOKEN";
// Compared with the count of characters left after trimming, not with bytes.
constexpr std::size_t kMinTokenChars = 16;
constexpr std::string_view kTokenFileName = "mcp-token.txt";
// The token file holds one line; anything larger than this is refused at start-up.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// The newline joins the text before the write, so one fwrite call carries the whole line and lines
// from the watcher thread and the main thread do not mix.
void print_err(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The result is a view into `s` and must not outlive it; text of nothing but white space gives an
// empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such as "é"
  // (C3 A9) adds one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xE2 >> 4 is 14, so three bytes. A
    // continuation byte in the lead position matches no case and gets 0, which is refused below.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length check must come before the inner loop, which reads up to s[i + len - 1]; a
    // sequence cut off at the end of the text stops here.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

// Creates every missing directory of `dir` with mode 0700.
tl::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    // `current` grows by one part at a time, /a, then /a/b, then /a/b/c, because mkdir creates
    // just the last part of a path. Directories that exist already keep the mode they have.
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return tl::make_unexpected(fmt::format("{}: {}", dir.string(), errno_text(errno)));
    }
  }
  // mkdir reports EEXIST for a plain file of that name too, so the loop alone does not prove that
  // the path ends in a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return tl::make_unexpected(fmt::format("{}: {}", dir.string(), errno_text(ENOTDIR)));
  }
  return {};
}

// 64 lower-case hex digits: two version-4 UUIDs without hyphens.
std::string generate_token() {
  std::string out;
  // A version-4 UUID has 32 hex digits, of which 122 bits are random, so the two together give 244
  // random bits.
  for (int i = 0; i < 2; ++i) {
    for (char c : platform::secure_uuid_v4()) {
      if (c != '-') out.push_back(c);
    }
  }
  return out;
}

// Waits for Ctrl+C: the two listeners of the local HTTP form each see every interrupt.
struct Interrupts {
  std::optional<platform::SignalListener> listener;
  // False means that the time-out passed or that there is no listener; in the second case it
  // returns at once, even when asked to wait without limit.
  bool wait(std::optional<std::chrono::milliseconds> timeout) {
    if (!listener) return false;
    return (timeout ? listener->wait_for(*timeout) : listener->wait()).has_value();
  }
};

Interrupts listen_for_interrupts() {
  auto l = platform::SignalListener::listen({SIGINT});
  Interrupts out;
  // A handler that could not be installed leaves `listener` empty instead of failing the start, so
  // users must allow for a wait that returns immediately.
  if (l) out.listener.emplace(std::move(*l));
  return out;
}

// Ends the process from the watcher thread while the main thread may still be serving. _Exit runs
// no destructors or atexit handlers that could touch state still in use, and it need not flush
// stdio, hence the two flushes by hand.
[[noreturn]] void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::shared_ptr<const LocalMcpServer> build_local_server(const std::string& db_path) {
  auto server = std::make_shared<const LocalMcpServer>(new_local_mcp_server(db_path, "en"));
  // Runs before the server is handed out, so jobs left by a dead process are settled before the
  // first status request. Running jobs of another live process on the same database keep their
  // state as long as their heartbeat is fresh.
  const std::int64_t failed = fail_jobs_from_previous_run(server->jobs);
  if (failed > 0) {
    sa::log_dev_warn(kServerTarget, fmt::format("{} crawl job(s) from a previous run were marked failed", failed));
  }
  return server;
}

int serve_stdio_form(const McpArgs& args) {
  auto server = build_local_server(args.db_path);
  // Protocol messages get a descriptor of their own and the process's standard output
  // is pointed at standard error, so no stray print can corrupt the stream.
  int protocol_out = ::dup(STDOUT_FILENO);
  // If dup fails, the protocol stays on descriptor 1, and then the redirect must be left out: it
  // would send the protocol messages to standard error.
  if (protocol_out < 0) protocol_out = STDOUT_FILENO;
  else ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // Blocks for the life of the service. This function keeps no copy of the cancel token, so it has
  // no way to stop the service early.
  platform::mcp::serve_stdio(std::make_shared<LocalToolServer>(server), STDIN_FILENO, protocol_out,
                             platform::CancelToken());
  return 0;
}

tl::expected<int, std::string> serve_local_http(const McpArgs& args, const BindAddress& address) {
  // Binding comes first so that a busy port is reported before resolve_mcp_token can create a
  // token file, whose token is printed only once.
  auto listener = McpHttpListener::bind(address.ip, address.port);
  if (!listener) {
    print_err(fmt::format("could not listen on {}: {}", address.to_text(), listener.error()));
    return 1;
  }
  auto token = resolve_mcp_token(args.token);
  if (!token) {
    print_err(token.error());
    return 2;  // the listener closes with its destructor
  }
  auto server = build_local_server(args.db_path);
  // The address is printed with the port the listener reports, not the one asked for: a bind to
  // port 0 passes resolve_mcp_bind and leaves the choice to the system.
  BindAddress actual = address;
  actual.port = listener->port();
  print_err(fmt::format("pelto connector listening on http://{}{}", actual.to_text(), "/mcp"));
  // Only a newly created token is printed itself; the other two cases just say where it came from,
  // which keeps a lasting secret out of the terminal and logs.
  switch (token->kind) {
    case McpToken::Kind::created:
      print_err(fmt::format("Token file: {}", token->path.string()));
      print_err(fmt::format("Authorization: Bearer {}", token->token));
      print_err("(new token, shown only this once; later starts print just the file path)");
      break;
    case McpToken::Kind::file:
      print_err(fmt::format("Token file: {}", token->path.string()));
      break;
    case McpToken::Kind::given:
      print_err("Token: from --token/PELTO_MCP_TOKEN");
      break;
  }
  // Both listeners exist before serving, so the first interrupt reaches both.
  auto watcher_interrupts = std::make_shared<Interrupts>(listen_for_interrupts());
  auto shutdown_interrupts = std::make_shared<Interrupts>(listen_for_interrupts());
  // The thread is detached and may outlive this function, so it captures the path by value and
  // shares ownership of its listener instead of holding references to locals.
  std::thread([db_path = args.db_path, watcher_interrupts] {
    if (!watcher_interrupts->listener) return;  // no handler: the watcher does nothing
    ShutdownWatch watch{[watcher_interrupts](auto t) { return watcher_interrupts->wait(t); }, print_err,
                        [](int code) { exit_now(code); }};
    mcp_shutdown(db_path, watch);
  }).detach();
  // One token goes to the mounted endpoint, the interrupt thread and serve, so a single cancel
  // reaches all of them.
  platform::CancelToken shutdown;
  listener->mount(std::make_shared<LocalToolServer>(server), token->token, shutdown);
  std::thread([shutdown, shutdown_interrupts] {
    shutdown_interrupts->wait(std::nullopt);  // at once when no handler could be installed
    shutdown.cancel();
  }).detach();
  // Blocks until the drain is over. If it returns within the watcher's grace the exit code is 0;
  // otherwise the watcher ends the process with 1.
  auto served = listener->serve(shutdown);
  if (!served) return tl::make_unexpected(served.error());
  return 0;
}

}  // namespace

bool BindAddress::is_loopback() const {
  if (ipv6) return ip == "::1";
  return ip.starts_with("127.");
}

std::string BindAddress::to_text() const {
  return ipv6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

tl::expected<BindAddress, std::string> resolve_mcp_bind(std::string_view bind, bool allow_remote) {
  auto invalid = [&](std::string_view why) {
    return tl::make_unexpected(fmt::format("'{}' is not a valid bind address: {}", bind, why));
  };
  // The last colon parts host and port: "[::1]:7437" gives "[::1]" and "7437". An IPv6 address
  // without brackets still has a colon in its host part and is refused below, since its port would
  // be ambiguous.
  auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return invalid("invalid socket address syntax");
  std::string host(bind.substr(0, colon));
  std::string port_text(bind.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return invalid("invalid socket address syntax");
  }
  // The order matters: at most five characters, all digits, is established before std::stoul runs,
  // so it can neither throw nor overflow. "65536" gets that far and fails the range test.
  if (host.empty() || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535) {
    return invalid("invalid socket address syntax");
  }
  // The host may be a name, such as localhost, while AI_NUMERICSERV keeps the port from being
  // looked up as a service name. Of several results the first is used.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return invalid(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  if (found == nullptr) return tl::make_unexpected(fmt::format("'{}' did not resolve to an address", bind));
  BindAddress out;
  char text[INET6_ADDRSTRLEN] = {};
  if (found->ai_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    out.ipv6 = true;
    out.port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    out.port = ntohs(a->sin_port);
  }
  out.ip = text;
  // The test is made on the resolved address, so a name that points to another machine or an
  // outside interface is refused however local it looks.
  if (allow_remote || out.is_loopback()) return out;
  return tl::make_unexpected(fmt::format(
      "'{}' is not a loopback address. Pass --allow-remote if you really want the connector reachable from other "
      "machines; the bearer token is then the only protection.",
      bind));
}

std::optional<std::string> warn_remote_bind(const BindAddress& address) {
  if (address.is_loopback()) return std::nullopt;
  return fmt::format(
      "warning: {} is reachable from other machines over plain HTTP, so the bearer token crosses the network in "
      "cleartext. Prefer a loopback bind behind an HTTPS tunnel (an SSH tunnel or a TLS reverse proxy).",
      address.to_text());
}

tl::expected<std::string, std::string> validate_mcp_token(std::string_view token, std::string_view label) {
  std::string_view stripped = trim(token);
  const std::size_t chars = utf8_chars(stripped);
  // Length is tested before content, so a short token with unusual characters is reported as too
  // short. Neither message repeats the token.
  if (chars < kMinTokenChars) {
    return tl::make_unexpected(fmt::format("{} must be at least {} characters (got {})", label, kMinTokenChars, chars));
  }
  for (char c : stripped) {
    // '!' to '~' is 0x21 to 0x7E, which leaves out space and control characters. Bytes from 0x80
    // up fail whether char is signed (below '!') or unsigned (above '~').
    if (c < '!' || c > '~') {
      return tl::make_unexpected(fmt::format("{} may contain only printable ASCII characters, without spaces", label));
    }
  }
  return std::string(stripped);
}

tl::expected<McpToken, std::string> resolve_mcp_token(const std::optional<std::string>& given,
                                                      const platform::DirEnvironment& env) {
  // A given token that fails validation is an error; it does not fall back to the file, which
  // would start the server with a token the user did not ask for.
  if (given) {
    auto valid = validate_mcp_token(*given, kGivenLabel);
    if (!valid) return tl::make_unexpected(fmt::format("{}; omit it to have one generated", valid.error()));
    return McpToken{McpToken::Kind::given, std::move(*valid), {}};
  }
  auto dir = platform::app_data_dir(env);
  if (!dir) return tl::make_unexpected(std::string("no data directory available to store the connector token; pass --token"));
  const std::filesystem::path path = *dir / kTokenFileName;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      // The file is read whole up to the cap; a larger one is refused, never cut short.
      std::string text;
      char chunk[4096];
      // The last read usually comes up short and sets the fail state, but gcount() is still above
      // 0, so its bytes are kept. A file of 5000 bytes takes passes of 4096 and 904, then one of 0
      // that ends the loop.
      while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxTokenFileBytes) {
          return tl::make_unexpected(fmt::format("{}: the token file is larger than {} bytes; fix it, or delete the "
                                                 "file to have a new token generated",
                                                 path.string(), kMaxTokenFileBytes));
        }
      }
      if (in.bad()) return tl::make_unexpected(fmt::format("{}: {}", path.string(), errno_text(errno)));
      if (!valid_utf8(text)) {
        return tl::make_unexpected(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
      }
      // A blank file counts as no token at all. It is removed here because the exclusive create
      // further down fails when the path exists.
      if (!trim(text).empty()) {
        auto valid = validate_mcp_token(text, fmt::format("the token in {}", path.string()));
        if (!valid) {
          return tl::make_unexpected(
              fmt::format("{}; fix it, or delete the file to have a new token generated", valid.error()));
        }
        return McpToken{McpToken::Kind::file, std::move(*valid), path};
      }
      in.close();
      std::error_code ec;
      // remove() returning false with no error means that the file had already gone, which is just
      // as good.
      if (!std::filesystem::remove(path, ec) && ec) {
        return tl::make_unexpected(fmt::format("{}: {}", path.string(), ec.message()));
      }
    } else if (errno != ENOENT && std::filesystem::exists(path)) {
      return tl::make_unexpected(fmt::format("{}: {}", path.string(), errno_text(errno)));
    }
  }
  if (auto made = make_private_dirs(*dir); !made) return tl::make_unexpected(made.error());
  std::string token = generate_token();
  // O_EXCL lets just one of two simultaneous first starts create the file; the other gets an error
  // instead of overwriting a token already announced. The mode is set at creation, so there is no
  // moment with wider access.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(fmt::format("{}: {}", path.string(), errno_text(errno)));
  const std::string line = token + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // write may take fewer bytes than offered, so `done` moves on by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return tl::make_unexpected(fmt::format("{}: {}", path.string(), errno_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the token is not announced until
  // this succeeds.
  if (::close(fd) != 0) return tl::make_unexpected(fmt::format("{}: {}", path.string(), errno_text(errno)));
  return McpToken{McpToken::Kind::created, std::move(token), path};
}

std::string count_running_jobs_text(const tl::expected<std::int64_t, std::string>& count) {
  std::string jobs = count ? fmt::format("{} running crawl job(s)", *count)
                           : std::string("an unknown number of running crawl jobs");
  return fmt::format("shutting down; {} will stop and be reported as failed", jobs);
}

void mcp_shutdown(const std::string& db_path, const ShutdownWatch& watch) {
  // False without a time-out means there is no interrupt to wait for, so the process is left
  // alone.
  if (!watch.wait_interrupt(std::nullopt)) return;
  // Opens the database by path, apart from the server's own connection. A failure here changes
  // only the wording of the line printed; the shutdown goes on.
  tl::expected<std::int64_t, std::string> count = [&]() -> tl::expected<std::int64_t, std::string> {
    auto db = sa::storage::open_crawl_database(db_path);
    if (!db) return tl::make_unexpected(db.error().display());
    auto n = sa::storage::count_running_jobs(*db);
    if (!n) return tl::make_unexpected(n.error().display());
    return *n;
  }();
  if (!count) sa::log_dev_warn(kMcpTarget, fmt::format("could not count running crawl jobs: {}", count.error()));
  watch.print_line(count_running_jobs_text(count));
  // True is a second Ctrl+C, false the end of the grace. In a normal drain the process has ended
  // during this wait and neither line appears.
  if (watch.wait_interrupt(watch.grace)) {
    watch.print_line("second ctrl-c; exiting now");
  } else {
    // The text names the default grace of 10'000 ms, so the two must be changed together.
    watch.print_line("shutdown still not finished after 10s; exiting now");
  }
  watch.exit_process(1);
}

void init_stderr_logging() {
  if (sa::logger_installed()) return;
  // The level is set only when this call installed the logger, so a logger that was there before
  // keeps its own.
  if (sa::install_stderr_logger()) sa::set_max_log_level(sa::LogLevel::info);
}

tl::expected<int, std::string> run_mcp_command(const McpArgs& args) {
  init_stderr_logging();
  // Refused before any other work, as the hosted connector has no standard input and output form.
  if (args.hosted && args.transport == McpTransport::stdio) {
    print_err("--hosted needs --transport http");
    return 2;
  }
  // A failure here is a warning and the start goes on.
  if (auto i18n = sa::init_i18n("en"); !i18n) print_err(fmt::format("[WARN] Failed to initialize i18n system: {}", i18n.error()));
  if (args.transport == McpTransport::stdio) return serve_stdio_form(args);

  auto address = resolve_mcp_bind(args.bind, args.allow_remote);
  if (!address) {
    print_err(address.error());
    return 2;
  }
  // The warning speaks of plain HTTP with a bearer token, which is the local form, so it is left
  // out for the hosted one.
  if (args.allow_remote && !args.hosted) {
    if (auto warning = warn_remote_bind(*address)) print_err(*warning);
  }
  if (args.hosted) return hosted::run_hosted_connector(*address);
  return serve_local_http(args, *address);
}

}  // namespace corvane::cli::mcp
