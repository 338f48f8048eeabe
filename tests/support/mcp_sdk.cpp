/*
 * Finds the MCP SDK's folder or installs it with npm through the shell, using the SDK's own
 * package.json as the sign that it is there.
 */
#include "support/mcp_sdk.hpp"

#include <cstdlib>
#include <filesystem>

namespace corvane::test {

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

bool node_and_npm_present() {
  return std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") == 0;
}

std::string mcp_sdk_dir(std::string& why) {
  const char* given = std::getenv("CORVANE_MCP_SDK_DIR");
  const char* home = std::getenv("HOME");
  std::string dir = given ? given : std::string(home ? home : "/tmp") + "/.cache/corvane-mcp-sdk";
  const std::string marker = dir + "/node_modules/@modelcontextprotocol/sdk/package.json";
  if (!std::filesystem::exists(marker)) {
    // The marker is tested again once flock is held: a process that waited while another installed
    // finds it and skips npm. The output goes to standard error, which keeps the test program's
    // standard output free of npm's text.
    std::string cmd = "mkdir -p " + shell_quote(dir) + " && flock " + shell_quote(dir + "/.lock") + " sh -c " +
                      shell_quote("test -f " + marker + " || npm install --prefix " + dir +
                                  " --no-audit --no-fund --silent " + kMcpSdkVersion) +
                      " >&2";
    // A zero exit status is not enough; the marker must exist too.
    if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(marker)) {
      why = "npm could not install " + std::string(kMcpSdkVersion);
      return {};
    }
  }
  return dir;
}

}  // namespace corvane::test
