#pragma once
// A SQLite VFS over the system's default one that gathers the write-ahead log's frames
// into large writes: SQLite writes each frame as two calls (a 24-byte header, then the
// page), so a commit of a few megabytes is thousands of small unaligned writes. The
// gathered bytes reach the log file before the commit returns and before another
// connection can see the log or write to it. A checkpoint's reads of the log are taken in
// large pieces too. A second name gives the same VFS with read-ahead for read-only
// connections that read records page after page. Every other file and call is passed
// through.
namespace corvane::platform {

// The name of the VFS, registered (not as the default) on first call; null when SQLite
// has no default VFS to build on.
const char* gathered_log_vfs_name();
// The same VFS whose read-only main database files read ahead: a read that continues the
// one before fetches 64 KiB at once and the pages after it are served from there, until
// the next lock call (a new transaction) or write. Null when the other is.
const char* read_ahead_vfs_name();

namespace detail {
// For tests: a checkpoint that grows a file reserves the room for its gathered copy with
// zeros (as where the file system cannot allocate blocks ahead) when true; as usual when
// false (the default).
void reserve_growth_with_zeros(bool on);
}  // namespace detail

}  // namespace corvane::platform
