#include "seo_analyzer/issues/issue_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "platform/sqlite.hpp"

namespace corvane::seo_analyzer::issues {

namespace {

// How the cache knows an entry is still true. Each database path gets one read-only
// "probe" connection, kept open while entries of that path live, which reads
// PRAGMA data_version: SQLite changes that number whenever a connection other than the
// probe commits to the file, in this process or another, and the probe never writes.
// The probe keeps the file open, so while it lives no other file can take the same
// device and inode; a path whose device and inode differ from the probe's names a new
// file (a database deleted and made again, or another moved over it).
//
// A miss reads the version before and after collecting and keeps the lines only when
// both agree: nothing was committed while they were being read.

constexpr std::size_t kMaxEntries = 4;  // a session of 3 million packed lines holds about 100 MB

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

struct Probe {
  std::string path;
  FileId file;
  platform::SqliteConnection conn;
};

struct Entry {
  std::string path;
  std::string session_id;
  std::int64_t version = 0;
  SharedIssueLines lines;
  std::uint64_t last_use = 0;
};

class IssueCache {
 public:
  // The probe's data_version for `path`; none when the file cannot be probed. Entries of
  // the path read at another version can never be used again: they leave the cache at
  // once and their lists are added to `stale`, for the caller to let go of.
  std::optional<std::int64_t> version(const std::string& path, std::vector<SharedIssueLines>& stale) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto id = file_id(path);
    auto it = std::find_if(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.path == path; });
    if (it != probes_.end() && (!id || it->file != *id)) {
      forget_path(path);
      it = probes_.end();
    }
    if (!id) return std::nullopt;
    if (it == probes_.end()) {
      platform::SqliteOpenOptions options;
      options.create = false;
      options.read_only = true;
      options.uri = false;
      auto conn = platform::SqliteConnection::open(path, options);
      // The file must not have changed between the look and the open.
      if (!conn || file_id(path) != id) return std::nullopt;
      probes_.push_back(Probe{path, *id, std::move(*conn)});
      it = std::prev(probes_.end());
    }
    auto text = it->conn.pragma_text("data_version");
    if (!text || !*text) {
      forget_path(path);
      return std::nullopt;
    }
    std::int64_t now = 0;
    try {
      now = std::stoll(**text);
    } catch (const std::exception&) {
      forget_path(path);
      return std::nullopt;
    }
    for (auto& e : entries_) {
      if (e.path == path && e.version != now) stale.push_back(std::move(e.lines));
    }
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path && e.version != now; });
    return now;
  }

  SharedIssueLines find(const std::string& path, std::string_view session_id, std::int64_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : entries_) {
      if (e.path == path && e.session_id == session_id && e.version == version) {
        e.last_use = ++clock_;
        return e.lines;
      }
    }
    return nullptr;
  }

  void store(const std::string& path, std::string_view session_id, std::int64_t version, SharedIssueLines lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The probe may have been dropped meanwhile (file replaced): keep nothing then.
    if (std::none_of(probes_.begin(), probes_.end(), [&](const Probe& p) { return p.path == path; })) return;
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path && e.session_id == session_id; });
    if (entries_.size() >= kMaxEntries) {
      const auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                           [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
      const std::string evicted = oldest->path;
      entries_.erase(oldest);
      drop_unused_probe(evicted);
    }
    entries_.push_back(Entry{path, std::string(session_id), version, std::move(lines), ++clock_});
  }

  // Drops the probe again when nothing of its path was kept.
  void release(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_unused_probe(path);
  }

 private:
  void forget_path(const std::string& path) {
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    std::erase_if(probes_, [&](const Probe& p) { return p.path == path; });
  }
  void drop_unused_probe(const std::string& path) {
    if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.path == path; })) return;
    std::erase_if(probes_, [&](const Probe& p) { return p.path == path; });
  }

  std::mutex mutex_;
  std::vector<Probe> probes_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

IssueCache& cache() {
  static IssueCache instance;
  return instance;
}

// Frees lists on a thread of its own, joined on destruction: a session's list is up to
// millions of lines and the texts they name, and letting go of the stale one is work the
// collection that replaces it need not wait for.
class BackgroundRelease {
 public:
  explicit BackgroundRelease(std::vector<SharedIssueLines> lists) {
    if (lists.empty()) return;
    try {
      thread_ = std::thread([lists = std::move(lists)]() mutable { lists.clear(); });
    } catch (const std::system_error&) {
      // `lists` is freed on leaving here.
    }
  }
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;
  ~BackgroundRelease() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

storage::DbResult<SharedIssueLines> cached_session_issues(const std::string& db_path, const storage::CrawlDatabase& db,
                                                          std::string_view session_id) {
  std::optional<std::int64_t> before;
  std::vector<SharedIssueLines> stale;
  if (!db_path.starts_with("file:")) before = cache().version(db_path, stale);
  const BackgroundRelease release(std::move(stale));
  if (before) {
    if (auto hit = cache().find(db_path, session_id, *before)) return hit;
  }
  auto lines = collect_packed_session_issues(db, session_id, IssueFilter{});
  if (!lines) {
    if (before) cache().release(db_path);
    return tl::make_unexpected(lines.error());
  }
  auto shared = std::make_shared<const PackedIssueLines>(std::move(*lines));
  if (before) {
    std::vector<SharedIssueLines> stale_now;  // left only by a commit while collecting
    const auto after = cache().version(db_path, stale_now);
    if (after == before) {
      cache().store(db_path, session_id, *before, shared);
    } else {
      cache().release(db_path);
    }
  }
  return shared;
}

std::vector<std::uint32_t> filter_issue_lines(const PackedIssueLines& lines, const IssueFilter& filter) {
  const PackedFilter test(lines, filter);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (test(i)) out.push_back(static_cast<std::uint32_t>(i));
  }
  return out;
}

namespace {

// Views of the last filters asked for, each tied to its list by a weak pointer: a list
// the issue cache let go of takes its views with it at the next look.
constexpr std::size_t kMaxViews = 16;

struct View {
  std::weak_ptr<const PackedIssueLines> list;
  const PackedIssueLines* list_address = nullptr;
  IssueFilter filter;
  SharedLineView positions;
  std::uint64_t last_use = 0;
};

struct ViewCache {
  std::mutex mutex;
  std::vector<View> views;
  std::uint64_t clock = 0;
};

ViewCache& views() {
  static ViewCache instance;
  return instance;
}

}  // namespace

SharedLineView cached_filter_view(const SharedIssueLines& lines, const IssueFilter& filter) {
  ViewCache& cache = views();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    std::erase_if(cache.views, [](const View& v) { return v.list.expired(); });
    for (auto& v : cache.views) {
      if (v.list_address == lines.get() && v.filter == filter) {
        v.last_use = ++cache.clock;
        return v.positions;
      }
    }
  }
  SharedLineView shared = std::make_shared<const std::vector<std::uint32_t>>(filter_issue_lines(*lines, filter));
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (cache.views.size() >= kMaxViews) {
    cache.views.erase(std::min_element(cache.views.begin(), cache.views.end(),
                                       [](const View& a, const View& b) { return a.last_use < b.last_use; }));
  }
  cache.views.push_back(View{lines, lines.get(), filter, shared, ++cache.clock});
  return shared;
}

}  // namespace corvane::seo_analyzer::issues
