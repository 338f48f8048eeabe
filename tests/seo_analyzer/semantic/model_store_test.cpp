// The model store against files in temporary folders and a download server on
// 127.0.0.1, with the tests' own digest and small limits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/digest.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/semantic/model_store.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

// Takes the model store through its search, checksum, download and clean-up paths without touching
// a real model. Folders lays out paths under a temporary directory and makes settings that trust
// the digest of kGood, so a file or response holding kBad fails the check. ModelServer offers one
// path for each kind of response and counts requests, which shows when no download took place. A
// LogCapture has to exist before the call under test, because the store's messages are part of the
// checked behaviour.
const std::string kGood(3000, 'w');  // the "weights" the tests trust
const std::string kBad = "tampered weights";

// Creates the parent directories first, since an ofstream does not. Binary mode keeps the bytes,
// and so the digest, exact, and the temporary stream closes at the end of the statement, so the
// file is complete on return.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with kGood or kBad fails
// instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The error_code overload turns a directory that does not exist into an empty list, so tests can
// call this even when a failed download created nothing.
std::vector<std::string> partials(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    if (name.find(".part-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Keeps the messages of the store's own log target in the order they were written, and drops the
// rest.
std::vector<std::string> store_lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries_for(kModelStoreTarget)) out.push_back(e.message);
  return out;
}

// Compares whole messages, so a changed word or path in a log line fails the test.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A download server: /good (with length), /chunked (no length), /big, /wrong, /missing,
// /stall; counts its requests.
struct ModelServer {
  // Atomic because the handlers count on the server's threads while the test reads from its own.
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};  // before the server: handlers read it until the server is gone
  test::HttpTestServer http;
  ModelServer() {
    auto& s = http.server();
    s.Get("/good", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(kGood, "application/octet-stream");
    });
    s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      // Sends the 3000 bytes as six writes of 500 with no length in the head, so the client learns
      // the size only at the end. The size of kGood must stay a multiple of 500, or the last write
      // would read past it.
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < kGood.size(); i += 500) sink.write(kGood.data() + i, 500);
        sink.done();
        return true;
      });
    });
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      // Offers up to 100 * 1000 = 100,000 bytes, far over the 4000-byte limit, so the client has
      // to stop by itself. A failed write means it has hung up, and false ends the response.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        const std::string block(1000, 'x');
        for (int i = 0; i < 100 && !stop; ++i) {
          if (!sink.write(block.data(), block.size())) return false;
        }
        sink.done();
        return true;
      });
    });
    s.Get("/wrong", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(kBad, "application/octet-stream");
    });
    s.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = 404;
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      // Holds the connection open for up to 100 * 50 ms = 5 seconds, well past the one-second read
      // timeout in Folders::settings().
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        // The head and then nothing: the transfer stalls at once.
        for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sink.done();
        return true;
      });
    });
    // EXPECT rather than ASSERT, because ASSERT returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(http.start());
  }
  // The body runs before the members are destroyed, so /endless and /stall see the flag and finish
  // early while the server is shutting down.
  ~ModelServer() { stop = true; }
};

// The paths are built from dir, which therefore has to be declared first. Neither directory is
// created here: a test writes what it needs, and the rest stays absent.
struct Folders {
  test::TempDir dir;
  fs::path exe_dir = dir.path() / "bin";
  fs::path user = dir.path() / "user" / "models" / "all-MiniLM-L12-v2";
  ModelStoreSettings settings(const std::string& url) const {
    ModelStoreSettings s;
    s.expected_sha256 = platform::sha256_hex(kGood);
    s.download_url = url;
    // Leaves room for the 3000 bytes of kGood, while the step of 1000 below makes even so small a
    // transfer report progress.
    s.download_limit = 4000;
    s.progress_step = 1000;
    s.read_timeout = std::chrono::seconds(1);
    // The file need not exist; its parent directory is the base of the three candidates beside the
    // program.
    s.executable = exe_dir / "corvane";
    s.per_user_dir = user;
    return s;
  }
};

TEST(ModelStore, CandidatesComeInTheirOrderWithRepeats) {
  Folders f;
  // The argument names the weights file itself, and the candidate made from it is the directory
  // that holds it.
  write(f.dir.path() / "given" / "model.safetensors", kBad);
  write(f.dir.path() / "other" / "notes.txt", "x");
  auto s = f.settings("http://127.0.0.1:9/unused");
  s.env_model_path = (f.dir.path() / "other" / "notes.txt").string();
  LogCapture logs(LogLevel::info);
  const auto dirs = model_dir_candidates((f.dir.path() / "given" / "model.safetensors").string(), s);
  // The explicit argument comes first, then the environment setting, the three places around the
  // executable and last the per-user directory. Paths compare element by element, so the ".." has
  // to be left unresolved on both sides.
  const std::vector<fs::path> expected{f.dir.path() / "given",
                                       f.dir.path() / "other",
                                       f.exe_dir / "models" / "all-MiniLM-L12-v2",
                                       f.exe_dir / "lib" / "models" / "all-MiniLM-L12-v2",
                                       f.exe_dir / ".." / "Resources" / "models" / "all-MiniLM-L12-v2",
                                       f.user};
  EXPECT_EQ(dirs, expected);
  // Naming the weights file itself is silent; naming another file is not.
  EXPECT_EQ(store_lines(logs), (std::vector<std::string>{(f.dir.path() / "other" / "notes.txt").string() +
                                                         " is a file; only model.safetensors in " +
                                                         (f.dir.path() / "other").string() + " is searched"}));
  // A directory given twice is examined twice.
  s.env_model_path = (f.dir.path() / "given").string();
  // With no per-user directory there is nowhere to put a download, so the search ends in not_found
  // without a request.
  s.per_user_dir.reset();
  logs.clear();
  auto found = ensure_model_weights((f.dir.path() / "given").string(), s);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, ModelFileError::Kind::not_found);
  const std::string kept = (f.dir.path() / "given" / "model.safetensors").string() +
                           " does not match the expected SHA-256 " + s.expected_sha256 +
                           "; leaving it in place and skipping it";
  const auto lines = store_lines(logs);
  // The argument and the environment setting name the same directory, and each visit logs its own
  // line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kept), 2);
  EXPECT_EQ(read(f.dir.path() / "given" / "model.safetensors"), kBad);
}

TEST(ModelStore, FindsAGoodCopyInEachCandidate) {
  ModelServer server;
  for (int place = 0; place < 5; ++place) {
    SCOPED_TRACE(place);
    Folders f;
    auto s = f.settings(server.http.url("/good"));
    // Five of the six candidates get a turn; the Resources directory is not among them. Only the
    // chosen one is created, so the earlier ones are passed over as missing.
    const fs::path dirs[] = {f.dir.path() / "given", f.dir.path() / "env", f.exe_dir / "models" / "all-MiniLM-L12-v2",
                             f.exe_dir / "lib" / "models" / "all-MiniLM-L12-v2", f.user};
    s.env_model_path = dirs[1].string();
    write(dirs[place] / "model.safetensors", kGood);
    auto found = ensure_model_weights(dirs[0].string(), s);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, dirs[place] / "model.safetensors");
  }
  // Counted over all five rounds: a good copy anywhere means no download.
  EXPECT_EQ(server.requests, 0);
}

TEST(ModelStore, BadCopiesAreDeletedOnlyInThePerUserDirectory) {
  ModelServer server;
  for (const bool in_user_dir : {true, false}) {
    SCOPED_TRACE(in_user_dir);
    // A new tree for each round, so the file downloaded in the first cannot be found in the
    // second.
    Folders f;
    const auto s = f.settings(server.http.url("/good"));
    // The per-user directory is the store's own and may be cleaned; a copy beside the executable
    // belongs to the installation and must survive.
    const fs::path bad = (in_user_dir ? f.user : f.exe_dir / "models" / "all-MiniLM-L12-v2") / "model.safetensors";
    write(bad, kBad);
    LogCapture logs(LogLevel::info);
    auto found = ensure_model_weights(std::nullopt, s);
    ASSERT_TRUE(found) << found.error().display();
    // Both rounds end in the per-user directory, also when the bad copy lies elsewhere.
    EXPECT_EQ(*found, f.user / "model.safetensors");
    EXPECT_EQ(read(*found), kGood);
    const auto lines = store_lines(logs);
    if (in_user_dir) {
      EXPECT_TRUE(has_line(lines, bad.string() + " failed its checksum and was deleted"));
    } else {
      EXPECT_EQ(read(bad), kBad);
      EXPECT_TRUE(has_line(lines, bad.string() + " does not match the expected SHA-256 " + s.expected_sha256 +
                                      "; leaving it in place and skipping it"));
    }
    // The size is fixed wording, not measured: this transfer is 3000 bytes.
    EXPECT_TRUE(has_line(lines, "Downloading the semantic model (about 130 MB) from " + s.download_url + " to " +
                                    (f.user / "model.safetensors").string()));
    EXPECT_TRUE(has_line(lines, "Semantic model ready at " + (f.user / "model.safetensors").string()));
    EXPECT_TRUE(partials(f.user).empty());
  }
}

TEST(ModelStore, DownloadOutcomes) {
  ModelServer server;
  struct Case {
    std::string name, path;
    std::uint64_t limit;
    std::string error;  // empty: success
  };
  const std::string limit_4000 = "bytes) exceeds the 4000-byte limit";  // the count is where the stream stood
  // The limit is inclusive: 3000 bytes pass at 3000 and fail at 2999. /good announces its length,
  // so its message can give the exact 3000, while /endless is caught while streaming and only the
  // end of its message is compared.
  const Case cases[] = {
      {"with_length", "/good", 4000, ""},
      {"without_length", "/chunked", 4000, ""},
      {"length_exactly_the_limit", "/good", 3000, ""},
      {"length_over_the_limit", "/good", 2999, "the response (3000 bytes) exceeds the 2999-byte limit"},
      {"stream_over_the_limit", "/endless", 4000, limit_4000},
      {"status_404", "/missing", 4000, "HTTP status client error (404 Not Found) for url ("},
      {"stalled", "/stall", 4000, "operation timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    auto s = f.settings(server.http.url(c.path));
    s.download_limit = c.limit;
    LogCapture logs(LogLevel::info);
    const auto t0 = std::chrono::steady_clock::now();
    // Called directly, so the search for existing copies plays no part.
    auto got = download_model_weights(f.user, s);
    const auto target = f.user / "model.safetensors";
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(read(target), kGood);
      const auto lines = store_lines(logs);
      // 3000 bytes round down to 0 MB. The total is shown only when the response gave a length,
      // hence the two forms.
      EXPECT_TRUE(has_line(lines, c.path == "/good" ? "model download: 0 / 0 MB" : "model download: 0 MB"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ModelFileError::Kind::download);
      // rfind from position 0 finds the text only at the very start, so this is a prefix check.
      EXPECT_EQ(got.error().display().rfind("downloading the semantic model from " + s.download_url + " failed: ", 0), 0u);
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
      EXPECT_FALSE(fs::exists(target));
    }
    if (c.name == "stalled") {
      // /stall would end by itself after 5 seconds, so less than 4 shows that the one-second
      // timeout ended the transfer.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    }
    // Holds for success and failure alike: a partial is either renamed to the target or removed.
    EXPECT_TRUE(partials(f.user).empty());
  }
}

TEST(ModelStore, AWrongDigestLeavesNothingBehind) {
  ModelServer server;
  Folders f;
  auto got = download_model_weights(f.user, f.settings(server.http.url("/wrong")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ModelFileError::Kind::checksum);
  EXPECT_TRUE(got.error().removed);
  // The error names the partial file, not the target, because the digest is checked before the
  // file gets its final name.
  EXPECT_EQ(got.error().path.parent_path(), f.user);
  // The name carries the process id and then a suffix that is left open here. The id is what lets
  // remove_stale_partials() tell its own files from those of others.
  EXPECT_EQ(got.error().path.filename().string().rfind("model.safetensors.part-" + std::to_string(::getpid()) + "-", 0),
            0u);
  EXPECT_EQ(got.error().display(), got.error().path.string() + " did not match the expected SHA-256 and was deleted");
  EXPECT_FALSE(fs::exists(got.error().path));
  EXPECT_FALSE(fs::exists(f.user / "model.safetensors"));
}

TEST(ModelStore, StalePartialsOfOtherProcessesAreRemoved) {
  test::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool kept;
  };
  // Carries this process's id, so it stays whatever its age, because another thread may still be
  // writing it.
  const std::string own = "model.safetensors.part-" + std::to_string(::getpid()) + "-7";
  // The age limit lies between 899 and 901 seconds. A time in the future gives a negative age,
  // which counts as fresh, and a name without the partial prefix is left alone at any age.
  const Entry entries[] = {{"model.safetensors.part-1-0", std::chrono::seconds(899), true},
                           {"model.safetensors.part-1-1", std::chrono::seconds(901), false},
                           {"model.safetensors.part-2-0", std::chrono::seconds(-600), true},  // in the future
                           {own, std::chrono::seconds(5000), true},
                           {"other-file", std::chrono::seconds(5000), true}};
  for (const auto& e : entries) {
    write(dir.file(e.name), "x");
    // Set after writing, since the write itself would make the file new again.
    fs::last_write_time(dir.file(e.name), now - e.age);
  }
  // Files only: an old empty directory with a partial's name stays, and says why.
  const fs::path folder = dir.file("model.safetensors.part-3-0");
  fs::create_directory(folder);
  // Old enough to be removed, so being a directory is the one thing that keeps it.
  fs::last_write_time(folder, now - std::chrono::seconds(5000));
  LogCapture logs(LogLevel::info);
  remove_stale_partials(dir.path());
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir.file(e.name)), e.kept) << e.name;
  EXPECT_TRUE(fs::is_directory(folder));
  auto lines = store_lines(logs);
  // A directory is listed in no fixed order, so the lines are sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "could not remove stale partial download " + folder.string() + " (Is a directory)",
                       "removed stale partial download " + dir.file("model.safetensors.part-1-1").string()}));
}

TEST(ModelStore, ConcurrentDownloadsAllEndWithTheVerifiedFile) {
  ModelServer server;
  Folders f;
  const auto s = f.settings(server.http.url("/chunked"));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and the vector never moves.
  std::vector<tl::expected<fs::path, ModelFileError>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = download_model_weights(f.user, s); });
  }
  // All threads are joined before the first ASSERT, which could otherwise return while some still
  // run and end the whole program.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, f.user / "model.safetensors");
  }
  // The four share one target but not their partials, so whichever finishes last leaves the same
  // complete bytes.
  EXPECT_EQ(read(f.user / "model.safetensors"), kGood);
  EXPECT_TRUE(partials(f.user).empty());
}

TEST(ModelStore, NotFoundWithoutAPerUserDirectoryOrADigest) {
  Folders f;
  // The .invalid domain is reserved and never resolves, so no real host can be reached.
  auto s = f.settings("https://models.invalid/x");
  s.per_user_dir.reset();
  auto got = ensure_model_weights(std::string("/nowhere"), s);
  ASSERT_FALSE(got);
  const auto exe = f.exe_dir.string();
  // Lists the searched directories in their order. The per-user one is absent because it was
  // reset, and its absence is also why downloading counts as disabled.
  EXPECT_EQ(got.error().display(),
            "the semantic model (all-MiniLM-L12-v2/model.safetensors) was not found in /nowhere, " + exe +
                "/models/all-MiniLM-L12-v2, " + exe + "/lib/models/all-MiniLM-L12-v2, " + exe +
                "/../Resources/models/all-MiniLM-L12-v2 and downloading is disabled; download it from "
                "https://models.invalid/x or set PELTO_MODEL_PATH");
}

TEST(ModelStore, ABuildWithoutADigestSaysSoOnceAndTouchesNothing) {
  // A build without a digest never deletes or downloads: a bad copy in the per-user
  // directory stays where it is, and the one message names the missing digest and the
  // setting, not a missing file (was: "was not found in ..." beside model.safetensors).
  Folders f;
  auto s = f.settings("https://models.invalid/x");
  s.expected_sha256.clear();
  write(f.user / "model.safetensors", kBad);
  LogCapture logs(LogLevel::info);
  // The same bad copy is deleted in BadCopiesAreDeletedOnlyInThePerUserDirectory; here there is no
  // digest to judge it by.
  auto got = ensure_model_weights(std::nullopt, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ModelFileError::Kind::no_digest);
  EXPECT_EQ(got.error().display(),
            "this build has no expected SHA-256 for the semantic model (all-MiniLM-L12-v2/model.safetensors), so it "
            "cannot verify a weights file and runs without page vectors; a build sets the digest with the CMake "
            "setting CORVANE_MODEL_SHA256");
  // The returned error is the one report, so the log stays silent even about the file in the
  // per-user directory.
  EXPECT_TRUE(store_lines(logs).empty());
  EXPECT_EQ(read(f.user / "model.safetensors"), kBad);
}

TEST(ModelFileError, Texts) {
  ModelFileError e;
  e.kind = ModelFileError::Kind::checksum;
  e.path = "/m/model.safetensors";
  // Selects the wording for a file that is still there, which has to tell the user what to do; the
  // removed case is checked in AWrongDigestLeavesNothingBehind.
  e.removed = false;
  EXPECT_EQ(e.display(),
            "/m/model.safetensors did not match the expected SHA-256 and could not be deleted; delete or replace it, "
            "or set PELTO_MODEL_PATH to a directory with a good copy");
  EXPECT_EQ(e.debug(), "Checksum { path: \"/m/model.safetensors\", removed: false }");
  // Resets every field, so the path and flag of the checksum case cannot leak into the next one.
  e = {};
  e.kind = ModelFileError::Kind::io;
  e.text = "Permission denied";
  // An io error shows its text alone, with no path or advice added.
  EXPECT_EQ(e.display(), "Permission denied");
}

}  // namespace
}  // namespace corvane::seo_analyzer::semantic
