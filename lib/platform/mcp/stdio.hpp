#pragma once
// The MCP transport over a pair of file descriptors (the process's standard input and
// output): one JSON-RPC message per line in, one per line out. Every write goes out under
// one lock, so answers never interleave; nothing else may write to `out_fd`. A line longer
// than the cap is answered with -32600 and skipped. The service ends when the input
// reaches its end (or fails), once the answers still running have been written.
// Tested in tests/platform/mcp/stdio_test.cpp.
#include <cstddef>
#include <memory>

#include "platform/mcp/protocol.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::platform::mcp {

struct StdioOptions {
  std::size_t max_line_bytes = 4 * 1024 * 1024;
};

// Serves until end of input; `stop` cancels the requests in flight. Never fails.
void serve_stdio(std::shared_ptr<const ToolServer> server, int in_fd, int out_fd, const CancelToken& stop,
                 StdioOptions options = {});

}  // namespace corvane::platform::mcp
