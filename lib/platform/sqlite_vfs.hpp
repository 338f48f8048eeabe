#pragma once
// A SQLite VFS over the system's default one that gathers the write-ahead log's frames
// into large writes: SQLite writes each frame as two calls (a 24-byte header, then the
// page), so a commit of a few megabytes is thousands of small unaligned writes. The
// gathered bytes reach the log file before the commit returns and before another
// connection can see the log or write to it. A checkpoint's copy of the log into the
// database is read and written in large pieces too. Every other file and call is passed
// through.
namespace corvane::platform {

// The name of the VFS, registered (not as the default) on first call; null when SQLite
// has no default VFS to build on.
const char* gathered_log_vfs_name();

}  // namespace corvane::platform
