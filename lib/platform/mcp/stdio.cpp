/*
 * Reads the input in chunks, cuts them into lines and hands each line that isn't blank to one
 * Channel, whose answers come back through a shared send function. A partial line is carried over
 * from read to read. After end of input, the last unfinished line is still processed and then the
 * channel is waited for.
 */
#include "platform/mcp/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/mcp/channel.hpp"

namespace corvane::platform::mcp {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host closed its end; answers have nowhere to go
    }
    // A write may take only part of the text, so the loop goes on with what is left.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

}  // namespace

void serve_stdio(std::shared_ptr<const ToolServer> server, int in_fd, int out_fd, const CancelToken& stop,
                 StdioOptions options) {
  // Copies of `send` share this one mutex, and each copy keeps it alive.
  auto write_mutex = std::make_shared<std::mutex>();
  auto send = [write_mutex, out_fd](std::string text) {
    text.push_back('\n');
    std::lock_guard lock(*write_mutex);
    write_all(out_fd, text);
  };
  Channel channel(std::move(server), stop);
  std::string line;
  bool overlong = false;
  char buffer[64 * 1024];
  auto finish_line = [&] {
    if (overlong) {
      send(write_answers({error_response(nullptr, ErrorObject{kInvalidRequest, "Invalid Request: message too large",
                                                              std::nullopt})},
                         false));
    } else if (!blank(line)) {
      channel.dispatch(line, send);
    }
    line.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      // With the chunk "ab\ncd", "ab" completes a line and "cd" stays in `line` for the next read.
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        if (line.size() + part.size() > options.max_line_bytes) {
          overlong = true;
          // From here the rest of the line is dropped as it arrives, so its length no longer costs
          // memory.
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() || overlong) finish_line();  // a last message without a line break
  channel.wait_idle();
}

}  // namespace corvane::platform::mcp
