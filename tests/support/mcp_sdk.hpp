#pragma once
// The official MCP TypeScript SDK for the client side of the MCP program tests: whether
// node and npm are there, and the SDK's folder, installed from npm on first use.
#include <string>

namespace corvane::test {

inline constexpr const char* kMcpSdkVersion = "@modelcontextprotocol/sdk@1.32.2";

// `s` between single quotes (for the paths of the tests, which hold none).
std::string shell_quote(const std::string& s);

bool node_and_npm_present();

// The SDK's folder (CORVANE_MCP_SDK_DIR, else ~/.cache/corvane-mcp-sdk), installed on
// first use under a lock, so parallel tests install once; empty with `why` set when the
// install failed.
std::string mcp_sdk_dir(std::string& why);

}  // namespace corvane::test
