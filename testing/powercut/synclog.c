// Records, in order, the calls that decide what survives a power cut: syncs of files, folders and
// file systems, renames, links, removals, new folders and new files. Loaded before the C library
// (linked into a test binary, or by LD_PRELOAD into any program), it passes every call on and,
// while a log is open, writes one line per successful call:
//
//   <pid> <op> <kind> <path> [<second path>]
//
// op is fsync, fdatasync, range (sync_file_range), syncfs, sync, rename, link, unlink, rmdir,
// mkdir, create (an open that made the file) or close; kind is F for a file, D for a folder, - when
// it does not apply. Paths are absolute with their folders resolved, as the process saw them.
//
// KYV_SYNC_LOG names the log at load; kyv_synclog_start/stop switch it later. KYV_SYNC_DROP (or
// kyv_synclog_drop) lists syncs to leave out, "|"-separated, each "F:", "D:" or "S:" (a file, a
// folder, a whole file system) and a glob on the path: such a call returns success without
// syncing, and the log says "drop" in its place. Test code only.
#define _GNU_SOURCE
#include "kyv_testing/synclog.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define LOG_LINE 3 * PATH_MAX
#pragma GCC diagnostic ignored "-Wformat-truncation"  // an overlong path is logged cut short

static atomic_int log_fd = -1;
static pthread_mutex_t drop_lock = PTHREAD_MUTEX_INITIALIZER;
static char drop_patterns[4096];

// The next definition of a call (the C library's), looked up once.
#define REAL(ret, name, ...)                                        \
  static ret (*real_##name)(__VA_ARGS__);                           \
  if (!real_##name) real_##name = (ret(*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name)

static int raw_open(const char* path, int flags, mode_t mode) {
  return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

static void write_line(const char* line, size_t n) {
  const int fd = atomic_load(&log_fd);
  if (fd < 0) return;
  // One write per line on an appended file: lines of threads and processes never interleave.
  while (syscall(SYS_write, fd, line, n) < 0 && errno == EINTR) {
  }
}

// The path an open descriptor names now; "?" when unknown.
static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) {
    snprintf(out, size, "?");
    return;
  }
  out[n] = '\0';
}

static char fd_kind(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return '?';
  if (S_ISDIR(st.st_mode)) return 'D';
  if (S_ISREG(st.st_mode)) return 'F';
  return 'o';
}

// `path` relative to `dirfd` made absolute, its folder resolved (the last component is kept as
// written: it may not exist yet, or any longer).
static void full_path(int dirfd, const char* path, char* out, size_t size) {
  char base[PATH_MAX];
  if (path[0] == '/') {
    snprintf(base, sizeof base, "%s", path);
  } else {
    char dir[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (!getcwd(dir, sizeof dir)) snprintf(dir, sizeof dir, "?");
    } else {
      fd_path(dirfd, dir, sizeof dir);
    }
    snprintf(base, sizeof base, "%s/%s", dir, path);
  }
  size_t len = strlen(base);
  while (len > 1 && base[len - 1] == '/') base[--len] = '\0';
  char* slash = strrchr(base, '/');
  if (!slash || slash == base) {
    snprintf(out, size, "%s", base);
    return;
  }
  *slash = '\0';
  char resolved[PATH_MAX];
  if (realpath(base, resolved))
    snprintf(out, size, "%s/%s", strcmp(resolved, "/") == 0 ? "" : resolved, slash + 1);
  else
    snprintf(out, size, "%s/%s", base, slash + 1);
}

static void log_event(const char* op, char kind, const char* a, const char* b) {
  if (atomic_load(&log_fd) < 0) return;
  char line[LOG_LINE];
  int n = b ? snprintf(line, sizeof line, "%d %s %c %s %s\n", (int)getpid(), op, kind, a, b)
            : snprintf(line, sizeof line, "%d %s %c %s\n", (int)getpid(), op, kind, a);
  if (n < 0) return;
  if ((size_t)n >= sizeof line) n = (int)sizeof line - 1;
  write_line(line, (size_t)n);
}

static void log_fd_event(const char* op, int fd) {
  if (atomic_load(&log_fd) < 0) return;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  log_event(op, fd_kind(fd), path, NULL);
}

static void log_path_event(const char* op, char kind, int dirfd, const char* path) {
  if (atomic_load(&log_fd) < 0) return;
  char full[PATH_MAX];
  full_path(dirfd, path, full, sizeof full);
  log_event(op, kind, full, NULL);
}

static void log_pair_event(const char* op, int from_dir, const char* from, int to_dir, const char* to) {
  if (atomic_load(&log_fd) < 0) return;
  char a[PATH_MAX], b[PATH_MAX];
  full_path(from_dir, from, a, sizeof a);
  full_path(to_dir, to, b, sizeof b);
  log_event(op, '-', a, b);
}

// Whether a sync of `kind` on `path` is to be left out.
static int dropped(char kind, const char* path) {
  int hit = 0;
  pthread_mutex_lock(&drop_lock);
  char copy[sizeof drop_patterns];
  memcpy(copy, drop_patterns, sizeof copy);
  pthread_mutex_unlock(&drop_lock);
  char* save = NULL;
  for (char* p = strtok_r(copy, "|", &save); p && !hit; p = strtok_r(NULL, "|", &save))
    if (p[0] == kind && p[1] == ':' && fnmatch(p + 2, path, 0) == 0) hit = 1;
  return hit;
}

// A sync on `fd` that is left out: logged as such.
static int drop_fd(int fd, char kind_of_call) {
  if (!drop_patterns[0]) return 0;
  char path[PATH_MAX];
  fd_path(fd, path, sizeof path);
  const char kind = kind_of_call == 'S' ? 'S' : fd_kind(fd);
  if (!dropped(kind, path)) return 0;
  log_event("drop", kind, path, NULL);
  return 1;
}

void kyv_synclog_start(const char* path) {
  const int fd = raw_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int old = atomic_exchange(&log_fd, fd);
  if (old >= 0) syscall(SYS_close, old);
}

void kyv_synclog_stop(void) {
  const int old = atomic_exchange(&log_fd, -1);
  if (old >= 0) syscall(SYS_close, old);
}

void kyv_synclog_drop(const char* patterns) {
  pthread_mutex_lock(&drop_lock);
  snprintf(drop_patterns, sizeof drop_patterns, "%s", patterns ? patterns : "");
  pthread_mutex_unlock(&drop_lock);
}

int kyv_synclog_loaded(void) { return 1; }

__attribute__((constructor)) static void synclog_init(void) {
  const char* drop = getenv("KYV_SYNC_DROP");
  if (drop) kyv_synclog_drop(drop);
  const char* log = getenv("KYV_SYNC_LOG");
  if (log && log[0]) kyv_synclog_start(log);
}

// ---- Syncs

int fsync(int fd) {
  REAL(int, fsync, int);
  if (drop_fd(fd, 'F')) return 0;
  const int r = real_fsync(fd);
  if (r == 0) log_fd_event("fsync", fd);
  return r;
}

int fdatasync(int fd) {
  REAL(int, fdatasync, int);
  if (drop_fd(fd, 'F')) return 0;
  const int r = real_fdatasync(fd);
  if (r == 0) log_fd_event("fdatasync", fd);
  return r;
}

int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  REAL(int, sync_file_range, int, off_t, off_t, unsigned int);
  if (drop_fd(fd, 'F')) return 0;
  const int r = real_sync_file_range(fd, offset, nbytes, flags);
  if (r == 0) log_fd_event("range", fd);
  return r;
}

int syncfs(int fd) {
  REAL(int, syncfs, int);
  if (drop_fd(fd, 'S')) return 0;
  const int r = real_syncfs(fd);
  if (r == 0) log_fd_event("syncfs", fd);
  return r;
}

void sync(void) {
  REAL(void, sync, void);
  if (drop_patterns[0] && dropped('S', "/")) {
    log_event("drop", 'S', "/", NULL);
    return;
  }
  real_sync();
  log_event("sync", '-', "/", NULL);
}

// ---- Names

int rename(const char* from, const char* to) {
  REAL(int, rename, const char*, const char*);
  const int r = real_rename(from, to);
  if (r == 0) log_pair_event("rename", AT_FDCWD, from, AT_FDCWD, to);
  return r;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL(int, renameat, int, const char*, int, const char*);
  const int r = real_renameat(from_dir, from, to_dir, to);
  if (r == 0) log_pair_event("rename", from_dir, from, to_dir, to);
  return r;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL(int, renameat2, int, const char*, int, const char*, unsigned int);
  const int r = real_renameat2(from_dir, from, to_dir, to, flags);
  if (r == 0) log_pair_event("rename", from_dir, from, to_dir, to);
  return r;
}

int link(const char* from, const char* to) {
  REAL(int, link, const char*, const char*);
  const int r = real_link(from, to);
  if (r == 0) log_pair_event("link", AT_FDCWD, from, AT_FDCWD, to);
  return r;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  REAL(int, linkat, int, const char*, int, const char*, int);
  const int r = real_linkat(from_dir, from, to_dir, to, flags);
  if (r == 0) log_pair_event("link", from_dir, from, to_dir, to);
  return r;
}

int unlink(const char* path) {
  REAL(int, unlink, const char*);
  char full[PATH_MAX];
  if (atomic_load(&log_fd) >= 0) full_path(AT_FDCWD, path, full, sizeof full);
  const int r = real_unlink(path);
  if (r == 0) log_event("unlink", 'F', full, NULL);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL(int, unlinkat, int, const char*, int);
  char full[PATH_MAX];
  if (atomic_load(&log_fd) >= 0) full_path(dirfd, path, full, sizeof full);
  const int r = real_unlinkat(dirfd, path, flags);
  if (r == 0) log_event((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", (flags & AT_REMOVEDIR) ? 'D' : 'F', full, NULL);
  return r;
}

int rmdir(const char* path) {
  REAL(int, rmdir, const char*);
  char full[PATH_MAX];
  if (atomic_load(&log_fd) >= 0) full_path(AT_FDCWD, path, full, sizeof full);
  const int r = real_rmdir(path);
  if (r == 0) log_event("rmdir", 'D', full, NULL);
  return r;
}

int mkdir(const char* path, mode_t mode) {
  REAL(int, mkdir, const char*, mode_t);
  const int r = real_mkdir(path, mode);
  if (r == 0) log_path_event("mkdir", 'D', AT_FDCWD, path);
  return r;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL(int, mkdirat, int, const char*, mode_t);
  const int r = real_mkdirat(dirfd, path, mode);
  if (r == 0) log_path_event("mkdir", 'D', dirfd, path);
  return r;
}

// ---- New files

// Whether an open with these flags made the file: with O_EXCL it did; without, only when it was
// absent just before (checked then; a race with another creator is not worth telling apart).
static int made_by(int flags, int existed) { return (flags & O_CREAT) && ((flags & O_EXCL) || !existed); }

static int existed_before(int dirfd, const char* path, int flags) {
  if (!(flags & O_CREAT) || (flags & O_EXCL) || atomic_load(&log_fd) < 0) return 1;
  struct stat st;
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static void log_open(int fd, int flags, int existed) {
  if (fd < 0 || !made_by(flags, existed) || atomic_load(&log_fd) < 0) return;
  if (flags & O_TMPFILE) return;
  log_fd_event("create", fd);
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  REAL(int, open, const char*, int, ...);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  const int existed = existed_before(AT_FDCWD, path, flags);
  const int fd = real_open(path, flags, mode);
  log_open(fd, flags, existed);
  return fd;
}

int open64(const char* path, int flags, ...) {
  REAL(int, open64, const char*, int, ...);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  const int existed = existed_before(AT_FDCWD, path, flags);
  const int fd = real_open64(path, flags, mode);
  log_open(fd, flags, existed);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  REAL(int, openat, int, const char*, int, ...);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  const int existed = existed_before(dirfd, path, flags);
  const int fd = real_openat(dirfd, path, flags, mode);
  log_open(fd, flags, existed);
  return fd;
}

int openat64(int dirfd, const char* path, int flags, ...) {
  REAL(int, openat64, int, const char*, int, ...);
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  const int existed = existed_before(dirfd, path, flags);
  const int fd = real_openat64(dirfd, path, flags, mode);
  log_open(fd, flags, existed);
  return fd;
}

int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int mkstemp(char* tmpl) {
  REAL(int, mkstemp, char*);
  const int fd = real_mkstemp(tmpl);
  log_open(fd, O_CREAT | O_EXCL, 0);
  return fd;
}

int mkostemp(char* tmpl, int flags) {
  REAL(int, mkostemp, char*, int);
  const int fd = real_mkostemp(tmpl, flags);
  log_open(fd, O_CREAT | O_EXCL, 0);
  return fd;
}

FILE* fopen(const char* path, const char* mode) {
  REAL(FILE*, fopen, const char*, const char*);
  const int writes = mode[0] == 'w' || mode[0] == 'a';
  const int existed = writes ? existed_before(AT_FDCWD, path, O_CREAT) : 1;
  FILE* f = real_fopen(path, mode);
  if (f && writes) log_open(fileno(f), strchr(mode, 'x') ? O_CREAT | O_EXCL : O_CREAT, existed);
  return f;
}

FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

int close(int fd) {
  REAL(int, close, int);
  if (atomic_load(&log_fd) >= 0) {
    const char kind = fd_kind(fd);
    if (kind == 'F' || kind == 'D') log_fd_event("close", fd);
  }
  return real_close(fd);
}
