#pragma once
// Finds, verifies and when needed downloads the encoder's weights ("model.safetensors"
// of the model "all-MiniLM-L12-v2"). A file is trusted only when its SHA-256 equals the
// digest built into the program (CMake setting CORVANE_MODEL_SHA256). Candidates, in
// order and without removing repeats: the explicit directory (--model-path), the
// directory of PELTO_MODEL_PATH, three places beside the executable ("models/…",
// "lib/models/…", "../Resources/models/…") and the per-user model directory. A file
// with a bad digest is deleted only in the per-user directory; elsewhere it is left in
// place and skipped. With no good copy, the model is downloaded into the per-user
// directory through a guarded partial file (unique per process and download) that is
// checked while it streams and takes the final name only by a rename once verified.
//
// Log lines are plain English under kModelStoreTarget. Digests of existing files run on
// the blocking pool of the calling thread's runtime (inline when there is none).
// Mechanism: docs/internals/embeddings.md. Tested in tests/seo_analyzer/semantic/.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::seo_analyzer::semantic {

namespace fs = std::filesystem;

inline constexpr std::string_view kModelStoreTarget = "corvane_lib::seo_analyzer::semantic::model_store";
inline constexpr std::string_view kModelName = "all-MiniLM-L12-v2";
inline constexpr std::string_view kWeightsFileName = "model.safetensors";
inline constexpr std::uint64_t kModelDownloadLimit = 209'715'200;    // 200 MiB
inline constexpr std::uint64_t kDownloadProgressStep = 26'214'400;  // 25 MiB
inline constexpr std::size_t kHashChunkSize = 1'048'576;
inline constexpr std::chrono::seconds kStalePartialAge{900};

// The build's expected digest (64 lower-case hex digits, or empty when the build has
// none) and download address.
std::string_view model_sha256();
std::string model_download_url();

struct ModelFileError {
  // no_digest: the build has no expected SHA-256, so no file can be trusted.
  enum class Kind : std::uint8_t { not_found, download, checksum, io, no_digest };
  Kind kind = Kind::io;
  std::vector<fs::path> searched;  // not_found
  std::string url;                 // not_found, download
  std::string text;                // download: the cause; io: the I/O error's text
  fs::path path;                   // checksum
  bool removed = false;            // checksum
  std::string display() const;
  std::string debug() const;  // the case and its fields
};

// What the store reads from the process, and the limits of a download; tests set their
// own digest, server, limits, executable and per-user directory.
struct ModelStoreSettings {
  std::string expected_sha256;
  std::string download_url;
  std::uint64_t download_limit = kModelDownloadLimit;
  std::uint64_t progress_step = kDownloadProgressStep;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds stale_partial_age = kStalePartialAge;
  std::optional<std::string> env_model_path;  // PELTO_MODEL_PATH
  std::optional<fs::path> executable;         // the running program's path
  std::optional<fs::path> per_user_dir;       // default_models_dir()
  static ModelStoreSettings from_process();
};

// The path of a verified weights file.
tl::expected<fs::path, ModelFileError> ensure_model_weights(const std::optional<std::string>& explicit_dir);
tl::expected<fs::path, ModelFileError> ensure_model_weights(const std::optional<std::string>& explicit_dir,
                                                            const ModelStoreSettings& settings);

std::vector<fs::path> model_dir_candidates(const std::optional<std::string>& explicit_dir,
                                           const ModelStoreSettings& settings);
// A setting naming an existing file stands for its parent directory (with a warning
// when the file is not "model.safetensors"); anything else is the directory itself.
fs::path model_dir_from_setting(std::string_view text);
// <user data dir>/com.marlhost.corvane/models/all-MiniLM-L12-v2, when there is one.
std::optional<fs::path> default_models_dir();

// Walks the candidates: each call gives the next one's weights file that exists as a
// regular file, or nothing at the end.
class CandidateCursor {
 public:
  explicit CandidateCursor(std::vector<fs::path> dirs) : dirs_(std::move(dirs)) {}
  std::optional<fs::path> find_model_weights();

 private:
  std::vector<fs::path> dirs_;
  std::size_t next_ = 0;
};

tl::expected<std::string, std::error_code> sha256_file(const fs::path& path);
tl::expected<bool, std::error_code> checksum_matches(const fs::path& path, std::string_view expected);
// Deletes partial downloads of other processes at least `age` old; keeps the own
// process's, those younger, and those whose time cannot be read or lies in the future.
void remove_stale_partials(const fs::path& dir, std::chrono::seconds age = kStalePartialAge);
tl::expected<fs::path, ModelFileError> download_model_weights(const fs::path& dir, const ModelStoreSettings& settings);

}  // namespace corvane::seo_analyzer::semantic
