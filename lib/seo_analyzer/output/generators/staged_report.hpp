#pragma once
// A report written under a temporary name beside its target and put in place only once it
// is whole, so that a failed write (a full disk, a read error half-way) never leaves a cut
// file under the report's name nor destroys the report it was to replace.
#include <functional>
#include <string>

#include "seo_analyzer/output/generators/report_common.hpp"

namespace corvane::seo_analyzer::output {

// Runs `write` with a temporary path in the target's folder (".NAME.partial-PID-N"), which
// it fills as it would fill `target` (one file, or a folder of files). When it succeeds the
// temporary file or folder takes the target's name in one rename (a folder that is there
// is swapped out and removed); when it fails, or the rename does, the temporary one is
// removed and the target is left as it was. Error texts name the target, not the
// temporary path.
ReportResult write_staged(const std::string& target, const std::function<ReportResult(const std::string& path)>& write);

}  // namespace corvane::seo_analyzer::output
