// Tested in tests/platform/sqlite/ (sqlite_test.cpp).
#include "platform/sqlite_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace corvane::platform {

namespace {

// SQLite 3.40 writes a log frame as its 24-byte header, then the page (walWriteOneFrame),
// and the frames of one commit one after another; the header of a commit's last frame
// holds the database size in pages (bytes 4-7), every other frame's holds 0. Nothing
// touches the log file between that last page and the new log header in shared memory
// that makes the commit visible, so the gathered frames are written with that page,
// and a failure is the failure of that write: the commit fails as it would unbuffered.
// Writes that do not continue the stream (the log header at a restart, a page rewritten
// in place, the checksum rewrite) go through as asked, after what is gathered.
constexpr int kFrameHeaderBytes = 24;
constexpr std::size_t kGatherBytes = std::size_t{4} << 20;  // written out past this

sqlite3_vfs* g_default = nullptr;  // the VFS this one is built on
sqlite3_vfs g_vfs{};
const char* g_name = nullptr;
sqlite3_vfs g_read_ahead_vfs{};  // the same, with read-ahead on the main database
const char* g_read_ahead_name = nullptr;

// A read-only reader that walks records reads their overflow pages one after another,
// each a read of one page: past the first such pair of reads, the next read fetches
// kReadAheadBytes from where it starts and the pages that follow are served from there.
constexpr std::size_t kReadAheadBytes = std::size_t{64} << 10;

// Reads that continue each other served from one large read. Holds the bytes read at
// `at`, and where a read continuing the last one starts (its end plus the gap the reader
// skips between reads).
struct ReadAhead {
  // Room for `room` bytes, of which the first `held` are what the last large read gave.
  // Kept from read to read and never cleared: only bytes a read put there are served.
  std::unique_ptr<char[]> buffer;
  std::size_t room = 0;
  std::size_t held = 0;
  sqlite3_int64 at = 0;
  sqlite3_int64 next = -1;

  void forget() {
    held = 0;
    next = -1;
  }

  // `n` bytes at `off` from what is held; else, when the read continues the last one and
  // `want` covers it, `want` bytes read from `off` first; else (or should that read
  // fail) the read as asked.
  int read(sqlite3_file* real, void* out, int n, sqlite3_int64 off, sqlite3_int64 gap, sqlite3_int64 want) {
    const bool continues = off == next;
    next = off + n + gap;
    const auto have = static_cast<sqlite3_int64>(held);
    if (have != 0 && off >= at && off + n <= at + have) {
      std::memcpy(out, buffer.get() + (off - at), static_cast<std::size_t>(n));
      return SQLITE_OK;
    }
    held = 0;
    if (!continues || want < n) return real->pMethods->xRead(real, out, n, off);
    const auto size = static_cast<std::size_t>(want);
    if (room < size) {
      buffer.reset(new (std::nothrow) char[size]);
      room = buffer ? size : 0;
      if (!buffer) return real->pMethods->xRead(real, out, n, off);
    }
    if (real->pMethods->xRead(real, buffer.get(), static_cast<int>(want), off) != SQLITE_OK) {
      // Near the end of the file, the read as asked, which says what it found itself.
      return real->pMethods->xRead(real, out, n, off);
    }
    held = size;
    at = off;
    std::memcpy(out, buffer.get(), static_cast<std::size_t>(n));
    return SQLITE_OK;
  }
};

struct LogFile;

// The main database. It knows its open log, so that the log's gathered bytes (frames of
// a transaction that did not commit) are written before the write lock is released and
// another connection may write there.
//
// A checkpoint (between SQLite's CKPT_START and CKPT_DONE file controls) copies pages
// from the log into this file one 4 KB read and one 4 KB write at a time, in page order;
// its reads of the log that follow each other are served from one large read (see
// log_read), and its writes that follow each other past where the file ended are
// gathered too: written 4 KB at a time, a growing file costs the kernel a page-cache entry
// and a block reservation for every page, about twice what it costs in 16 KiB writes. A
// partial checkpoint (a reader holds back part of the log) marks the copied frames done
// right after CKPT_DONE without another call on this file, so the last gathered bytes are
// written at CKPT_DONE, whose result SQLite does not look at. So that they cannot fail
// there for want of space, each stretch of the growth is reserved before its pages are
// gathered (see gather), with a failure SQLite sees as the copy's: the file's blocks are
// allocated (fallocate) where the descriptor is known and the file system can, else zeros
// are written over the stretch. Where neither can be done, the rest of the copy is written
// page by page as SQLite asks, and SQLite meets the failure itself. (Debian's SQLite has
// no posix_fallocate: its own growth by chunks writes a byte in every block.)
struct DbFile {
  sqlite3_file base;
  sqlite3_file* real;
  LogFile* log;
  ReadAhead* ahead;  // null unless opened through the read-ahead VFS
  bool checkpointing;  // between CKPT_START and CKPT_DONE
  // The default VFS's descriptor of the file (see capturing_open), -1 when not known or
  // when the file system cannot allocate blocks ahead (zeros are written then).
  int fd;
  // During a checkpoint that grows the file: where it ended (-1: nothing is gathered),
  // the size it grows to, how far the file is reserved for the gathered writes, and those
  // writes, meant for `pending_at` (made at the first such checkpoint).
  sqlite3_int64 grown_from;
  sqlite3_int64 grows_to;
  sqlite3_int64 zeros_end;
  std::vector<char>* pending;
  sqlite3_int64 pending_at;
};

struct LogFile {
  sqlite3_file base;
  sqlite3_file* real;
  DbFile* db;                  // the main database's file, when found
  std::vector<char>* pending;  // gathered bytes, to be written at `pending_at`
  sqlite3_int64 pending_at;
  sqlite3_int64 stream_end;  // where the next frame of the stream goes; -1 unknown
  bool commit_header;        // the last write was the header of a commit's last frame
  // During a checkpoint of the database: what is read ahead, and the log's size when the
  // checkpoint started (every frame it copies lies below, written before it started and
  // not rewritten while it runs).
  ReadAhead* ahead;
  sqlite3_int64 size_at_start;
};

constexpr std::size_t align16(std::size_t n) { return (n + 15) / 16 * 16; }
constexpr std::size_t kWrapperBytes = align16(sizeof(DbFile) > sizeof(LogFile) ? sizeof(DbFile) : sizeof(LogFile));

sqlite3_file* real_part(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kWrapperBytes);
}
DbFile* as_db(sqlite3_file* file) { return reinterpret_cast<DbFile*>(file); }
LogFile* as_log(sqlite3_file* file) { return reinterpret_cast<LogFile*>(file); }

bool commit_frame_header(const char* bytes) {
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

// The default VFS writes at most 128 KiB - 1 bytes a call (it masks the length to 17
// bits): the gathered bytes go out in pieces below that, each but the last ending on a
// 4 KiB boundary of the file, so that no piece starts inside a page the one before left
// half written.
constexpr sqlite3_int64 kPieceBytes = 124 << 10;
constexpr sqlite3_int64 kFilePageBytes = 4096;

// Writes `bytes`, meant for `from`, in such pieces.
int write_in_pieces(sqlite3_file* real, const std::vector<char>& bytes, sqlite3_int64 from,
                    sqlite3_int64 piece = kPieceBytes) {
  int rc = SQLITE_OK;
  const sqlite3_int64 end = from + static_cast<sqlite3_int64>(bytes.size());
  for (sqlite3_int64 at = from; at < end && rc == SQLITE_OK;) {
    sqlite3_int64 to = std::min(end, at + piece);
    if (to < end && to / kFilePageBytes * kFilePageBytes > at) to = to / kFilePageBytes * kFilePageBytes;
    rc = real->pMethods->xWrite(real, bytes.data() + (at - from), static_cast<int>(to - at), at);
    at = to;
  }
  return rc;
}

int flush(LogFile* f) {
  auto& pending = *f->pending;
  if (pending.empty()) return SQLITE_OK;
  const int rc = write_in_pieces(f->real, pending, f->pending_at);
  pending.clear();
  if (rc != SQLITE_OK) f->stream_end = -1;
  return rc;
}

void forget_read_ahead(LogFile* f) { f->ahead->forget(); }

// Read-ahead for a checkpoint's reads of the log: a read that starts where the frame after
// the last one read starts takes up to this much at once.
constexpr int kLogReadAheadBytes = 124 << 10;

// ---- the log file ----

int log_close(sqlite3_file* file) {
  LogFile* f = as_log(file);
  int rc = flush(f);
  if (f->db) f->db->log = nullptr;
  const int closed = f->real->pMethods->xClose(f->real);
  delete f->pending;
  f->pending = nullptr;
  delete f->ahead;
  f->ahead = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int log_read(sqlite3_file* file, void* out, int n, sqlite3_int64 off) {
  LogFile* f = as_log(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  if (f->db == nullptr || !f->db->checkpointing || n <= 0 || off + n > f->size_at_start)
    return f->real->pMethods->xRead(f->real, out, n, off);
  // The checkpoint reads each frame's page, skipping the next frame's header.
  const sqlite3_int64 want = std::min<sqlite3_int64>(std::max(n, kLogReadAheadBytes), f->size_at_start - off);
  return f->ahead->read(f->real, out, n, off, kFrameHeaderBytes, want);
}

int log_write(sqlite3_file* file, const void* data, int n, sqlite3_int64 off) {
  LogFile* f = as_log(file);
  forget_read_ahead(f);
  auto& pending = *f->pending;
  if (!pending.empty() && off != f->pending_at + static_cast<sqlite3_int64>(pending.size())) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  const auto* bytes = static_cast<const char*>(data);
  const bool page_of_commit = f->commit_header && n != kFrameHeaderBytes;
  f->commit_header = n == kFrameHeaderBytes && commit_frame_header(bytes);
  if (off != f->stream_end) {
    const int rc = f->real->pMethods->xWrite(f->real, data, n, off);
    f->stream_end = rc == SQLITE_OK ? off + n : -1;
    return rc;
  }
  if (pending.empty()) f->pending_at = off;
  pending.insert(pending.end(), bytes, bytes + n);
  f->stream_end = off + n;
  if (page_of_commit || pending.size() >= kGatherBytes) return flush(f);
  return SQLITE_OK;
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* f = as_log(file);
  forget_read_ahead(f);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  f->stream_end = -1;
  return f->real->pMethods->xTruncate(f->real, size);
}

int log_sync(sqlite3_file* file, int flags) {
  LogFile* f = as_log(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* f = as_log(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int log_lock(sqlite3_file* file, int level) {
  LogFile* f = as_log(file);
  return f->real->pMethods->xLock(f->real, level);
}
int log_unlock(sqlite3_file* file, int level) {
  LogFile* f = as_log(file);
  return f->real->pMethods->xUnlock(f->real, level);
}
int log_check_reserved(sqlite3_file* file, int* out) {
  LogFile* f = as_log(file);
  return f->real->pMethods->xCheckReservedLock(f->real, out);
}
int log_file_control(sqlite3_file* file, int op, void* arg) {
  LogFile* f = as_log(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int log_sector_size(sqlite3_file* file) {
  LogFile* f = as_log(file);
  return f->real->pMethods->xSectorSize(f->real);
}
int log_device(sqlite3_file* file) {
  LogFile* f = as_log(file);
  return f->real->pMethods->xDeviceCharacteristics(f->real);
}

// SQLite uses neither shared memory nor a memory map on a log file.
const sqlite3_io_methods kLogMethods = {
    1,        log_close,       log_read,   log_write,       log_truncate,       log_sync,
    log_file_size, log_lock,   log_unlock, log_check_reserved, log_file_control, log_sector_size,
    log_device, nullptr,       nullptr,    nullptr,         nullptr,            nullptr,
    nullptr};

// ---- the main database file ----

// What is read ahead is true only within one read transaction: SQLite reads from the
// file only pages its snapshot does not find in the log, and no checkpoint may write
// those while the snapshot lives. Every transaction starts with a lock (on the file, or
// in shared memory with a log), so every lock call drops what is held, as do writes.
void forget_read_ahead(DbFile* f) {
  if (f->ahead != nullptr) f->ahead->forget();
}

// The room reserved ahead of a checkpoint's gathered copy at a time: what is gathered
// stays within it, and past it the copy so far goes out.
constexpr sqlite3_int64 kCopyGatherBytes = sqlite3_int64{1} << 20;
// The copy and its zeros go out in writes of this size. The kernel keeps a file's cache
// in blocks as large as the writes that made them, and marks a block written whole when
// any of its pages changes: the pages a later commit rewrites in place would each cost
// a block of 124 KiB written back (5 % more bytes written in all). At 16 KiB, zeros and
// then the pages over them, 400 MB cost 0.25 s of system time with the sync, against
// 0.46 s in 4 KB writes, and the bytes written stay as they were.
constexpr sqlite3_int64 kCopyPieceBytes = 16 << 10;

// Writes what the checkpoint gathered.
int flush(DbFile* f) {
  if (f->pending == nullptr || f->pending->empty()) return SQLITE_OK;
  const int rc = write_in_pieces(f->real, *f->pending, f->pending_at, kCopyPieceBytes);
  f->pending->clear();
  if (rc != SQLITE_OK) f->grown_from = -1;  // the rest of this checkpoint as SQLite writes it
  return rc;
}

// The bytes the checkpoint gathered last are written at its end: SQLite marks them copied
// next, and looks at no result of that call. They land where the file was reserved for them,
// so only a failing device could refuse them; the file would then hold old pages the
// shared log index calls copied, and a later restart of the log would overwrite their
// only good copy. The process stops instead: the log keeps every frame, and the next open
// copies them again.
void flush_at_checkpoint_end(DbFile* f) {
  if (flush(f) == SQLITE_OK) return;
  std::fputs("fatal: a database checkpoint could not write the pages it copied into the file; "
             "the write-ahead log keeps them for the next open\n",
             stderr);
  std::abort();
}

// Zeros over [from, to).
int write_zeros(sqlite3_file* real, sqlite3_int64 from, sqlite3_int64 to) {
  static const std::vector<char> zeros(static_cast<std::size_t>(kCopyPieceBytes), '\0');
  for (sqlite3_int64 at = from; at < to;) {
    const sqlite3_int64 end = std::min(to, at + kCopyPieceBytes);
    if (const int rc = real->pMethods->xWrite(real, zeros.data(), static_cast<int>(end - at), at); rc != SQLITE_OK)
      return rc;
    at = end;
  }
  return SQLITE_OK;
}

// [from, to) of the file made to hold blocks of its own, reading as zeros, as write_zeros
// leaves it (the size included, and the process's file size limit holds the same way), but
// without the zeros passing through the system's cache: about half the system time of the
// growth. Where the file system cannot, zeros from then on.
std::atomic<bool> g_zeros_only{false};

int reserve(DbFile* f, sqlite3_int64 from, sqlite3_int64 to) {
  while (f->fd >= 0 && !g_zeros_only.load(std::memory_order_relaxed)) {
    if (::fallocate(f->fd, 0, from, to - from) == 0) return SQLITE_OK;
    if (errno == EINTR) continue;
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL && errno != EBADF && errno != ENODEV) {
      return SQLITE_IOERR_WRITE;  // no room, the size limit, a failing device: as a write's failure
    }
    f->fd = -1;
  }
  return write_zeros(f->real, from, to);
}

// Takes the checkpoint's write of `n` bytes at `off` into what is gathered, when it lies
// in the part the checkpoint grows: the copy so far goes out where the write does not
// continue it or passes the reserved stretch, and the next stretch is reserved first
// where it passes it. A write past what the hint announced, or a stretch that cannot be
// reserved, end the gathering for this checkpoint: false, and the write goes through as
// asked. `rc` is the result of a write out of what was gathered.
bool gather(DbFile* f, const void* data, int n, sqlite3_int64 off, int& rc) {
  rc = SQLITE_OK;
  if (!f->checkpointing || f->grown_from < 0 || off < f->grown_from || n <= 0) return false;
  auto& pending = *f->pending;
  const bool continues = !pending.empty() && off == f->pending_at + static_cast<sqlite3_int64>(pending.size());
  const bool covered = off + n <= f->zeros_end;
  if (!continues || !covered) {
    if (rc = flush(f); rc != SQLITE_OK) return true;
  }
  if (!covered) {
    const sqlite3_int64 from = std::max(off, f->zeros_end);
    const sqlite3_int64 to = std::min(f->grows_to, off + std::max<sqlite3_int64>(n, kCopyGatherBytes));
    if (off + n > to || reserve(f, from, to) != SQLITE_OK) {
      f->grown_from = -1;
      return false;
    }
    f->zeros_end = to;
  }
  if (pending.empty()) f->pending_at = off;
  const auto* bytes = static_cast<const char*>(data);
  pending.insert(pending.end(), bytes, bytes + n);
  return true;
}

int db_close(sqlite3_file* file) {
  DbFile* f = as_db(file);
  const int rc = flush(f);
  if (f->log) f->log->db = nullptr;
  delete f->ahead;
  f->ahead = nullptr;
  delete f->pending;
  f->pending = nullptr;
  const int closed = f->real->pMethods->xClose(f->real);
  return rc != SQLITE_OK ? rc : closed;
}
int db_read(sqlite3_file* file, void* out, int n, sqlite3_int64 off) {
  DbFile* f = as_db(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  if (f->ahead == nullptr || n <= 0 || static_cast<std::size_t>(n) > kReadAheadBytes / 2 || off < 0) {
    return f->real->pMethods->xRead(f->real, out, n, off);
  }
  // A read that does not continue the last one is a look-up somewhere else in the file.
  return f->ahead->read(f->real, out, n, off, 0, static_cast<sqlite3_int64>(kReadAheadBytes));
}
int db_write(sqlite3_file* file, const void* data, int n, sqlite3_int64 off) {
  DbFile* f = as_db(file);
  forget_read_ahead(f);
  if (int rc = SQLITE_OK; gather(f, data, n, off, rc)) return rc;
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xWrite(f->real, data, n, off);
}
int db_truncate(sqlite3_file* file, sqlite3_int64 size) {
  DbFile* f = as_db(file);
  forget_read_ahead(f);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}
int db_sync(sqlite3_file* file, int flags) {
  DbFile* f = as_db(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}
int db_file_size(sqlite3_file* file, sqlite3_int64* size) {
  DbFile* f = as_db(file);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}
int db_lock(sqlite3_file* file, int level) {
  forget_read_ahead(as_db(file));
  return as_db(file)->real->pMethods->xLock(as_db(file)->real, level);
}
int db_unlock(sqlite3_file* file, int level) {
  forget_read_ahead(as_db(file));
  return as_db(file)->real->pMethods->xUnlock(as_db(file)->real, level);
}
int db_check_reserved(sqlite3_file* file, int* out) {
  return as_db(file)->real->pMethods->xCheckReservedLock(as_db(file)->real, out);
}
int db_file_control(sqlite3_file* file, int op, void* arg) {
  DbFile* f = as_db(file);
  if (op == SQLITE_FCNTL_CKPT_START || op == SQLITE_FCNTL_CKPT_DONE) {
    if (op == SQLITE_FCNTL_CKPT_DONE) flush_at_checkpoint_end(f);
    f->checkpointing = op == SQLITE_FCNTL_CKPT_START;
    f->grown_from = -1;
    if (f->log) {
      forget_read_ahead(f->log);
      sqlite3_int64 size = 0;
      if (f->checkpointing)
        f->log->size_at_start = f->log->real->pMethods->xFileSize(f->log->real, &size) == SQLITE_OK ? size : 0;
    }
  } else if (op == SQLITE_FCNTL_SIZE_HINT && f->checkpointing && f->grown_from < 0 && arg != nullptr) {
    // Where the file ends, before the hint passes on (with a memory map it sets the size).
    sqlite3_int64 size = 0;
    const sqlite3_int64 to = *static_cast<sqlite3_int64*>(arg);
    if (f->pending == nullptr) f->pending = new (std::nothrow) std::vector<char>();
    if (f->pending != nullptr && f->real->pMethods->xFileSize(f->real, &size) == SQLITE_OK && size < to) {
      f->grown_from = size;
      f->grows_to = to;
      f->zeros_end = size;
    }
  } else if (const int rc = flush(f); rc != SQLITE_OK) {
    return rc;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int db_sector_size(sqlite3_file* file) { return as_db(file)->real->pMethods->xSectorSize(as_db(file)->real); }
int db_device(sqlite3_file* file) { return as_db(file)->real->pMethods->xDeviceCharacteristics(as_db(file)->real); }
int db_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return as_db(file)->real->pMethods->xShmMap(as_db(file)->real, region, size, extend, out);
}
int db_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  DbFile* f = as_db(file);
  forget_read_ahead(f);
  // Frames still gathered when a lock is given up belong to no commit: written now as
  // SQLite wrote them, while this connection still holds the log.
  if ((flags & SQLITE_SHM_UNLOCK) && f->log) (void)flush(f->log);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void db_shm_barrier(sqlite3_file* file) {
  DbFile* f = as_db(file);
  if (f->log) (void)flush(f->log);  // nothing is left by then; a guard for the visibility rule
  f->real->pMethods->xShmBarrier(f->real);
}
int db_shm_unmap(sqlite3_file* file, int remove) {
  return as_db(file)->real->pMethods->xShmUnmap(as_db(file)->real, remove);
}
int db_fetch(sqlite3_file* file, sqlite3_int64 off, int n, void** out) {
  return as_db(file)->real->pMethods->xFetch(as_db(file)->real, off, n, out);
}
int db_unfetch(sqlite3_file* file, sqlite3_int64 off, void* page) {
  return as_db(file)->real->pMethods->xUnfetch(as_db(file)->real, off, page);
}

const sqlite3_io_methods kDbMethods = {3,         db_close,          db_read,         db_write,       db_truncate,
                                       db_sync,   db_file_size,      db_lock,         db_unlock,      db_check_reserved,
                                       db_file_control, db_sector_size, db_device,    db_shm_map,     db_shm_lock,
                                       db_shm_barrier, db_shm_unmap, db_fetch,        db_unfetch};

// ---- the VFS ----

// The default VFS opens every file through its "open" system call, which it lets a caller
// replace (xSetSystemCall). Replaced by capturing_open, it still opens as before, and
// the descriptor it opens for the name vfs_open is opening on this thread is noted: the
// main database's, for reserve. SQLite may give a file a descriptor it kept from an
// earlier open of the same file instead; nothing is noted then, and zeros are written.
using OpenCall = int (*)(const char*, int, int);
OpenCall g_real_open = nullptr;

struct OpenCapture {
  const char* name = nullptr;  // the file vfs_open is opening, or null
  int fd = -1;
};
thread_local OpenCapture t_capture;

int capturing_open(const char* path, int flags, int mode) {
  const int fd = g_real_open(path, flags, mode);
  if (fd >= 0 && t_capture.name != nullptr && path != nullptr && std::strcmp(path, t_capture.name) == 0)
    t_capture.fd = fd;
  return fd;
}

// The descriptor noted while the default VFS opened `name` as a main database, when it
// is a regular file open for writing; -1 otherwise.
int captured_descriptor(int noted) {
  if (noted < 0) return -1;
  struct stat st {};
  if (::fstat(noted, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  const int mode = ::fcntl(noted, F_GETFL);
  return mode >= 0 && (mode & O_ACCMODE) == O_RDWR ? noted : -1;
}

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const bool log = (flags & SQLITE_OPEN_WAL) != 0;
  // Any other file (journals, temporary files) is the default VFS's own, in our space.
  if (!main_db && !log) return g_default->xOpen(g_default, name, file, flags, out_flags);
  sqlite3_file* real = real_part(file);
  file->pMethods = nullptr;
  real->pMethods = nullptr;
  if (main_db && g_real_open != nullptr) t_capture = OpenCapture{name, -1};
  const int rc = g_default->xOpen(g_default, name, real, flags, out_flags);
  const int noted = t_capture.fd;
  t_capture = OpenCapture{};
  // A failed open that set its methods is still closed through ours.
  if (real->pMethods == nullptr) return rc;
  if (main_db) {
    DbFile* f = as_db(file);
    f->real = real;
    f->log = nullptr;
    f->ahead = nullptr;
    f->checkpointing = false;
    f->fd = rc == SQLITE_OK ? captured_descriptor(noted) : -1;
    f->grown_from = -1;
    f->grows_to = 0;
    f->zeros_end = 0;
    f->pending = nullptr;
    f->pending_at = 0;
    file->pMethods = &kDbMethods;
    if (vfs == &g_read_ahead_vfs && (flags & SQLITE_OPEN_READONLY) != 0) {
      f->ahead = new (std::nothrow) ReadAhead();  // without it every read goes through as asked
    }
    return rc;
  }
  LogFile* f = as_log(file);
  f->real = real;
  f->db = nullptr;
  f->pending = new (std::nothrow) std::vector<char>();
  f->pending_at = 0;
  f->stream_end = -1;
  f->commit_header = false;
  f->ahead = new (std::nothrow) ReadAhead();
  f->size_at_start = 0;
  if (f->pending == nullptr || f->ahead == nullptr) {
    delete f->pending;
    delete f->ahead;
    f->pending = nullptr;
    f->ahead = nullptr;
    real->pMethods->xClose(real);
    return SQLITE_NOMEM;
  }
  file->pMethods = &kLogMethods;
  if (rc == SQLITE_OK && name != nullptr) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (db != nullptr && db->pMethods == &kDbMethods) {
      f->db = as_db(db);
      f->db->log = f;
    }
  }
  return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_default->xDelete(g_default, name, sync_dir); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_default->xAccess(g_default, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_default->xFullPathname(g_default, name, n, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_default->xDlOpen(g_default, name); }
void vfs_dl_error(sqlite3_vfs*, int n, char* out) { g_default->xDlError(g_default, n, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_default->xDlSym(g_default, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { g_default->xDlClose(g_default, handle); }
int vfs_randomness(sqlite3_vfs*, int n, char* out) { return g_default->xRandomness(g_default, n, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return g_default->xSleep(g_default, micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_default->xCurrentTime(g_default, out); }
int vfs_last_error(sqlite3_vfs*, int n, char* out) {
  return g_default->xGetLastError ? g_default->xGetLastError(g_default, n, out) : 0;
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_default->iVersion >= 2 && g_default->xCurrentTimeInt64) return g_default->xCurrentTimeInt64(g_default, out);
  double days = 0;
  const int rc = g_default->xCurrentTime(g_default, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

void register_vfs() {
  // SQLite's counts of its own memory are read nowhere in this program; kept, they take
  // one process-wide lock on each of its allocations and frees (some 200 a stored page),
  // where the page tasks storing side by side and the checkpoint meet. Set before SQLite
  // starts (the look-up below starts it); once it has started the call is refused and
  // changes nothing.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  g_default = sqlite3_vfs_find(nullptr);
  if (g_default == nullptr) return;
  // The interface is optional (a VFS of version 3 may leave it out): without it, zeros.
  if (g_default->iVersion >= 3 && g_default->xGetSystemCall != nullptr && g_default->xSetSystemCall != nullptr) {
    const auto real_open = reinterpret_cast<OpenCall>(g_default->xGetSystemCall(g_default, "open"));
    if (real_open != nullptr) {
      g_real_open = real_open;
      if (g_default->xSetSystemCall(g_default, "open", reinterpret_cast<sqlite3_syscall_ptr>(&capturing_open)) !=
          SQLITE_OK)
        g_real_open = nullptr;
    }
  }
  g_vfs.iVersion = 2;
  g_vfs.szOsFile = static_cast<int>(kWrapperBytes) + g_default->szOsFile;
  g_vfs.mxPathname = g_default->mxPathname;
  g_vfs.zName = "corvane-gathered-log";
  g_vfs.xOpen = vfs_open;
  g_vfs.xDelete = vfs_delete;
  g_vfs.xAccess = vfs_access;
  g_vfs.xFullPathname = vfs_full_pathname;
  g_vfs.xDlOpen = vfs_dl_open;
  g_vfs.xDlError = vfs_dl_error;
  g_vfs.xDlSym = vfs_dl_sym;
  g_vfs.xDlClose = vfs_dl_close;
  g_vfs.xRandomness = vfs_randomness;
  g_vfs.xSleep = vfs_sleep;
  g_vfs.xCurrentTime = vfs_current_time;
  g_vfs.xGetLastError = vfs_last_error;
  g_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
  if (sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK) g_name = g_vfs.zName;
  g_read_ahead_vfs = g_vfs;
  g_read_ahead_vfs.zName = "corvane-read-ahead";
  g_read_ahead_vfs.pNext = nullptr;
  if (g_name != nullptr && sqlite3_vfs_register(&g_read_ahead_vfs, 0) == SQLITE_OK) {
    g_read_ahead_name = g_read_ahead_vfs.zName;
  }
}

std::once_flag g_registered;

}  // namespace

const char* gathered_log_vfs_name() {
  std::call_once(g_registered, register_vfs);
  return g_name;
}

const char* read_ahead_vfs_name() {
  std::call_once(g_registered, register_vfs);
  return g_read_ahead_name;
}

void detail::reserve_growth_with_zeros(bool on) { g_zeros_only.store(on); }

}  // namespace corvane::platform
