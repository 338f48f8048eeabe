/*
 * Hands callers the path of a weights file whose SHA-256 equals the build's digest, or a
 * ModelFileError value saying why there is none. ensure_model_weights turns the settings into a
 * candidate list, and a CandidateCursor feeds the existing files one by one to checksum_matches.
 * When none passes and a per-user directory is set, download_model_weights streams the response
 * into a partial file and a hasher together and renames it only on a match. Partial names carry
 * the process id and a shared counter, and the stale sweep relies on that naming to spare this
 * process's own downloads.
 */
#include "seo_analyzer/semantic/model_store.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "platform/app_dirs.hpp"
#include "platform/digest.hpp"
#include "platform/http_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/analyzers/file_guard.hpp"
#include "seo_analyzer/log.hpp"

#ifndef CORVANE_MODEL_SHA256
#error "CORVANE_MODEL_SHA256 must be set by the build"
#endif
#ifndef CORVANE_MODEL_DOWNLOAD_BASE
#error "CORVANE_MODEL_DOWNLOAD_BASE must be set by the build"
#endif

namespace corvane::seo_analyzer::semantic {
namespace {

constexpr std::string_view kModelPathVariable = "PELTO_MODEL_PATH";

// Numbers the downloads of this process; with the process id it makes partial names unique.
std::atomic<std::uint64_t> g_download_counter{0};

void warn(const std::string& text) { log_dev_warn(kModelStoreTarget, text); }
void info(const std::string& text) { log_dev_info(kModelStoreTarget, text); }

std::string partial_prefix() { return std::string(kWeightsFileName) + ".part-"; }
// The closing dash keeps process ids apart: the prefix for process 43 ends in "part-43-", which
// does not begin the "part-4321-0" of process 4321.
std::string own_partial_prefix() { return partial_prefix() + std::to_string(::getpid()) + "-"; }

// Accepts lower case alone, because checksum_matches and the download compare digests as plain
// text. An empty digest fails on its length.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ModelFileError io_error(const std::error_code& ec) {
  ModelFileError e;
  e.kind = ModelFileError::Kind::io;
  e.text = ec.message();
  return e;
}

ModelFileError download_error(const ModelStoreSettings& s, std::string text) {
  ModelFileError e;
  e.kind = ModelFileError::Kind::download;
  e.url = s.download_url;
  e.text = std::move(text);
  return e;
}

std::string limit_text(std::uint64_t bytes, std::uint64_t limit) {
  return fmt::format("the response ({} bytes) exceeds the {}-byte limit", bytes, limit);
}

std::string status_text(int status, const std::string& url) {
  const auto reason = platform::reason_phrase(status);
  // Expects a status from 400 to 599, which the caller checks first. 404 reads "HTTP status client
  // error (404 Not Found) for url (...)"; a status without a known phrase shows the number alone.
  return fmt::format("HTTP status {} error ({}{}) for url ({})", status < 500 ? "client" : "server", status,
                     reason ? " " + std::string(*reason) : std::string(), url);
}

// The partial file of one download: deleted when the attempt ends, unless disarmed.
class PartialDownload {
 public:
  // Armed from construction, before the file exists, so an early return from the download cleans
  // up whatever has been written by then.
  explicit PartialDownload(fs::path path) : guard_{std::move(path), true} {}
  ~PartialDownload() {
    if (guard_.pending_removal) analyzers::remove_file_if_present(guard_);
  }
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;
  const fs::path& path() const { return guard_.path; }
  void disarm() { guard_.pending_removal = false; }
  // Deletes the file now; true when it is gone (also when it was never there).
  bool discard() { return analyzers::remove_file_if_present(guard_); }

 private:
  analyzers::FileGuard guard_;
};

// Deletes the file at `path` (never a directory): true when it is gone, also when it
// was never there; otherwise false with the cause in `failure`.
bool remove_file(const fs::path& path, std::error_code& failure) {
  analyzers::FileGuard guard{path, true};
  return analyzers::remove_file_if_present(guard, &failure);
}

}  // namespace

std::string_view model_sha256() { return CORVANE_MODEL_SHA256; }

std::string model_download_url() {
  std::string base = CORVANE_MODEL_DOWNLOAD_BASE;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/models/" + std::string(kModelName) + "/" + std::string(kWeightsFileName);
}

std::string ModelFileError::display() const {
  switch (kind) {
    case Kind::not_found: {
      std::vector<std::string> dirs;
      for (const auto& d : searched) dirs.push_back(d.string());
      return fmt::format(
          "the semantic model ({}/{}) was not found in {} and downloading is disabled; download it from {} or set {}",
          kModelName, kWeightsFileName, fmt::join(dirs, ", "), url, kModelPathVariable);
    }
    case Kind::download: return fmt::format("downloading the semantic model from {} failed: {}", url, text);
    case Kind::checksum:
      if (removed) return fmt::format("{} did not match the expected SHA-256 and was deleted", path.string());
      return fmt::format(
          "{} did not match the expected SHA-256 and could not be deleted; delete or replace it, or set {} to a "
          "directory with a good copy",
          path.string(), kModelPathVariable);
    case Kind::io: return text;
    case Kind::no_digest:
      return fmt::format(
          "this build has no expected SHA-256 for the semantic model ({}/{}), so it cannot verify a weights file and "
          "runs without page vectors; a build sets the digest with the CMake setting CORVANE_MODEL_SHA256",
          kModelName, kWeightsFileName);
  }
  return text;
}

std::string ModelFileError::debug() const {
  switch (kind) {
    case Kind::not_found: {
      std::vector<std::string> dirs;
      for (const auto& d : searched) dirs.push_back(fmt::format("\"{}\"", d.string()));
      return fmt::format("NotFound {{ searched: [{}], url: \"{}\" }}", fmt::join(dirs, ", "), url);
    }
    case Kind::download: return fmt::format("Download(\"{}\")", text);
    case Kind::checksum: return fmt::format("Checksum {{ path: \"{}\", removed: {} }}", path.string(), removed);
    case Kind::io: return fmt::format("Io(\"{}\")", text);
    case Kind::no_digest: return "NoDigest";
  }
  return {};
}

ModelStoreSettings ModelStoreSettings::from_process() {
  ModelStoreSettings s;
  s.expected_sha256 = std::string(model_sha256());
  s.download_url = model_download_url();
  if (const char* env = std::getenv("PELTO_MODEL_PATH"); env != nullptr) s.env_model_path = env;
  std::error_code ec;
  // The kernel's link names the real binary even when the program was started through a symlink.
  // If it cannot be read, `executable` stays empty and the three places beside the program drop
  // out of the search.
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) s.executable = exe;
  s.per_user_dir = default_models_dir();
  return s;
}

std::optional<fs::path> default_models_dir() {
  auto base = platform::app_data_dir();
  if (!base) return std::nullopt;
  return *base / "models" / std::string(kModelName);
}

fs::path model_dir_from_setting(std::string_view text) {
  const fs::path path{std::string(text)};
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path count as no file, so it comes back
  // unchanged as a directory. "/data/m/model.safetensors", if it exists, gives "/data/m".
  if (!path.has_parent_path() || !fs::is_regular_file(path, ec)) return path;
  const fs::path parent = path.parent_path();
  if (path.filename() != kWeightsFileName) {
    warn(fmt::format("{} is a file; only {} in {} is searched", path.string(), kWeightsFileName, parent.string()));
  }
  return parent;
}

// Does not test whether the directories exist: absent ones stay in the list, which the not_found
// error later reports as the places searched.
std::vector<fs::path> model_dir_candidates(const std::optional<std::string>& explicit_dir,
                                           const ModelStoreSettings& settings) {
  std::vector<fs::path> dirs;
  if (explicit_dir) dirs.push_back(model_dir_from_setting(*explicit_dir));
  if (settings.env_model_path && !settings.env_model_path->empty()) {
    dirs.push_back(model_dir_from_setting(*settings.env_model_path));
  }
  if (settings.executable && settings.executable->has_parent_path()) {
    const fs::path dir = settings.executable->parent_path();
    const std::string model(kModelName);
    dirs.push_back(dir / "models" / model);
    dirs.push_back(dir / "lib" / "models" / model);
    dirs.push_back(dir / ".." / "Resources" / "models" / model);
  }
  if (settings.per_user_dir) dirs.push_back(*settings.per_user_dir);
  return dirs;
}

std::optional<fs::path> CandidateCursor::find_model_weights() {
  while (next_ < dirs_.size()) {
    // The index moves on before the test, so a call after a hit resumes at the following
    // directory. A repeated directory is tested afresh, for instance after its bad file was
    // deleted.
    fs::path file = dirs_[next_++] / std::string(kWeightsFileName);
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

tl::expected<std::string, std::error_code> sha256_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return tl::unexpected(std::error_code(errno, std::generic_category()));
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(f, &std::fclose);
  platform::Hasher hasher(platform::DigestAlgorithm::sha256);
  std::vector<char> block(kHashChunkSize);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), f);
    if (n > 0) hasher.update(std::string_view(block.data(), n));
    // A short read means either the end or an error, and ferror tells which. A file of 2.5 blocks
    // takes three reads; one of exactly two blocks also takes three, the last returning 0. An
    // empty file yields the digest of no bytes.
    if (n < block.size()) {
      if (std::ferror(f)) return tl::unexpected(std::error_code(EIO, std::generic_category()));
      break;
    }
  }
  return hasher.finish_hex();
}

// Keeps apart two outcomes that ensure_model_weights treats differently: false means the file was
// read and its digest differs, which may lead to deletion, while an error means no digest was
// obtained, and then the file is left alone.
tl::expected<bool, std::error_code> checksum_matches(const fs::path& path, std::string_view expected) {
  platform::Runtime* rt = platform::Runtime::current();
  tl::expected<std::string, std::error_code> digest;
  if (rt == nullptr) {
    digest = sha256_file(path);
  } else {
    auto joined = rt->spawn_blocking([path] { return sha256_file(path); }).join();
    // A pooled task that did not finish (cancelled or crashed) counts as an I/O error.
    if (!joined) return tl::unexpected(std::make_error_code(std::errc::operation_canceled));
    digest = std::move(*joined);
  }
  if (!digest) return tl::unexpected(digest.error());
  return *digest == expected;
}

void remove_stale_partials(const fs::path& dir, std::chrono::seconds age) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string prefix = partial_prefix();
  const std::string own = own_partial_prefix();
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Both tests anchor at the start of the name, so the finished weights file, whose name has no
    // ".part-" after it, is passed over.
    if (name.rfind(prefix, 0) != 0 || name.rfind(own, 0) == 0) continue;
    std::error_code tec;
    const auto modified = fs::last_write_time(entry.path(), tec);
    // The bound is inclusive: with an age of 900 seconds, a file written 899 seconds ago stays and
    // one written 900 seconds ago goes. A running download keeps its time fresh by writing, and
    // the default read time-out of 60 seconds is well below the default age.
    if (tec || modified > now || now - modified < age) continue;
    std::error_code rec;
    if (remove_file(entry.path(), rec)) {
      info(fmt::format("removed stale partial download {}", entry.path().string()));
    } else {
      warn(fmt::format("could not remove stale partial download {} ({})", entry.path().string(), rec.message()));
    }
  }
}

// Makes a single attempt and creates `dir` when it is missing. The caller must have checked that
// expected_sha256 is well formed, as ensure_model_weights does, or the final comparison cannot
// succeed.
tl::expected<fs::path, ModelFileError> download_model_weights(const fs::path& dir, const ModelStoreSettings& s) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(io_error(ec));
  remove_stale_partials(dir, s.stale_partial_age);

  const fs::path target = dir / std::string(kWeightsFileName);
  // Lies in the target's directory so that the final rename stays within one file system. Declared
  // before `out`, it is destroyed after it, so an early return closes the stream before the file
  // is deleted.
  PartialDownload partial(dir / (own_partial_prefix() + std::to_string(g_download_counter.fetch_add(1))));
  info(fmt::format("Downloading the semantic model (about 130 MB) from {} to {}", s.download_url, target.string()));

  platform::HttpClientConfig config;
  config.connect_timeout = s.connect_timeout;
  auto client = platform::HttpClient::build(std::move(config));
  if (!client) return tl::unexpected(download_error(s, client.error().display()));

  std::optional<ModelFileError> failure;
  std::optional<std::uint64_t> announced;
  std::ofstream out;
  platform::Hasher hasher(platform::DigestAlgorithm::sha256);
  std::uint64_t received = 0;
  std::uint64_t next_report = 0;

  platform::HttpRequest request;
  request.url = s.download_url;
  request.timeout = std::chrono::milliseconds::zero();  // none: a stall ends by the read time-out
  request.read_timeout = s.read_timeout;
  request.read_body_if = [&](const platform::HttpResponseHead& head) {
    if (head.status >= 400 && head.status <= 599) {
      failure = download_error(s, status_text(head.status, head.url));
      return false;
    }
    if (const auto length = platform::declared_content_length(head.headers)) announced = *length;
    // Refuses an oversized answer before a file is created for it. The limit itself is allowed:
    // 209,715,200 bytes pass under the default, one more does not.
    if (announced && *announced > s.download_limit) {
      failure = download_error(s, limit_text(*announced, s.download_limit));
      return false;
    }
    out.open(partial.path(), std::ios::binary | std::ios::trunc);
    if (!out) {
      // Streams need not set errno, and an error_code of 0 would read as success, hence the EIO
      // fallback.
      failure = io_error(std::error_code(errno ? errno : EIO, std::generic_category()));
      return false;
    }
    return true;
  };
  request.body_sink = [&](std::string_view chunk) {
    // Counted before writing, so the chunk that crosses the limit is not written. This covers a
    // length that was not declared or was declared too small.
    received += chunk.size();
    if (received > s.download_limit) {
      failure = download_error(s, limit_text(received, s.download_limit));
      return false;
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      failure = io_error(std::error_code(errno ? errno : EIO, std::generic_category()));
      return false;
    }
    hasher.update(chunk);
    // `next_report` starts at 0, so the first chunk logs at once. If it has 16,384 bytes, the next
    // line comes once 26,230,784 bytes are in, with the default step.
    if (received >= next_report) {
      constexpr std::uint64_t mib = 1'048'576;
      info(announced ? fmt::format("model download: {} / {} MB", received / mib, *announced / mib)
                     : fmt::format("model download: {} MB", received / mib));
      next_report = received + s.progress_step;
    }
    return true;
  };

  auto response = client->send(request);
  // Checked ahead of the response so that a callback's own cause is what the caller gets, whatever
  // send() made of the stopped transfer.
  if (failure) return tl::unexpected(*failure);
  if (!response) return tl::unexpected(download_error(s, response.error().display()));
  if (response->body_error) return tl::unexpected(download_error(s, response->body_error->display()));
  if (!out.is_open()) {
    // A head without a body to read (a HEAD-like answer): create the empty partial.
    out.open(partial.path(), std::ios::binary | std::ios::trunc);
    if (!out) return tl::unexpected(io_error(std::error_code(errno ? errno : EIO, std::generic_category())));
  }
  // Closing flushes the last buffered bytes, so a full disk may show only here. The digest covers
  // what was received, not what was stored, so this check must pass before the rename.
  out.close();
  if (out.fail()) return tl::unexpected(io_error(std::error_code(errno ? errno : EIO, std::generic_category())));

  if (hasher.finish_hex() != s.expected_sha256) {
    ModelFileError e;
    e.kind = ModelFileError::Kind::checksum;
    e.path = partial.path();
    e.removed = partial.discard();
    return tl::unexpected(e);
  }
  // On POSIX this replaces an existing target in one step, so a reader finds the old file or the
  // complete new one.
  fs::rename(partial.path(), target, ec);
  if (!ec) {
    partial.disarm();
    info(fmt::format("Semantic model ready at {}", target.string()));
    return target;
  }
  // Another process may hold the target open; a verified copy there is as good as ours.
  if (auto same = checksum_matches(target, s.expected_sha256); same && *same) {
    info(fmt::format("{} is in use and already verified ({}); keeping it", target.string(), ec.message()));
    partial.discard();
    return target;
  }
  // `ec` still holds the rename's error; the guard deletes the partial on the way out.
  return tl::unexpected(io_error(ec));
}

tl::expected<fs::path, ModelFileError> ensure_model_weights(const std::optional<std::string>& explicit_dir) {
  return ensure_model_weights(explicit_dir, ModelStoreSettings::from_process());
}

tl::expected<fs::path, ModelFileError> ensure_model_weights(const std::optional<std::string>& explicit_dir,
                                                            const ModelStoreSettings& s) {
  if (!is_hex_digest(s.expected_sha256)) {
    // Without a digest nothing can be verified: no file is deleted and nothing is
    // downloaded. The error says so itself (the crawl logs it once): a "not found"
    // would send the user looking for a file that may well be in place.
    ModelFileError e;
    e.kind = ModelFileError::Kind::no_digest;
    return tl::unexpected(e);
  }
  const std::vector<fs::path> candidates = model_dir_candidates(explicit_dir, s);
  CandidateCursor cursor(candidates);
  while (auto file = cursor.find_model_weights()) {
    auto matches = checksum_matches(*file, s.expected_sha256);
    if (!matches) {
      warn(fmt::format("could not read {} ({}); skipping it", file->string(), matches.error().message()));
      continue;
    }
    if (*matches) return *file;
    // Compares spelling, not identity: the per-user directory reached through a symlink or ".."
    // counts as foreign, and its bad file is kept.
    if (s.per_user_dir && file->parent_path() == *s.per_user_dir) {
      std::error_code ec;
      if (remove_file(*file, ec)) {
        warn(fmt::format("{} failed its checksum and was deleted", file->string()));
      } else {
        warn(fmt::format("{} failed its checksum and could not be deleted ({}); skipping it", file->string(),
                         ec.message()));
      }
      continue;
    }
    warn(fmt::format("{} does not match the expected SHA-256 {}; leaving it in place and skipping it", file->string(),
                     s.expected_sha256));
  }
  // An unset per-user directory is what disables downloading; the not_found error below arises
  // only then.
  if (s.per_user_dir) return download_model_weights(*s.per_user_dir, s);
  ModelFileError e;
  e.kind = ModelFileError::Kind::not_found;
  e.searched = candidates;
  e.url = s.download_url;
  return tl::unexpected(e);
}

}  // namespace corvane::seo_analyzer::semantic
