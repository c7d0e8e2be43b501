/* Fault injection for the durability tests, loaded into ombra with
 * LD_PRELOAD. The tool itself carries no hook: everything lives here.
 *
 * Counted calls are those that touch the working directory: opens by a
 * relative name (the directory "." included), and write, ftruncate, fsync,
 * fdatasync and close on the descriptors they returned; renames, links and
 * unlinks by relative name (the NOREPLACE rename the tool issues through
 * syscall() included). A file opened with O_TMPFILE goes by the name
 * <unnamed> until a link through /proc/self/fd (or AT_EMPTY_PATH) names it. Console output (standard error, /dev/tty)
 * and reads are not counted: they change nothing on the disk, so a kill there tells nothing new.
 *
 * Environment:
 *   OMBRA_FAULT_TRACE=path   append "N op name" for every counted call
 *   OMBRA_FAULT_KILL_AT=N    SIGKILL the process before counted call N
 *   OMBRA_FAULT_POWER_LOSS=1 with KILL_AT: first cut every file the process
 *                            wrote back to what its last fsync made durable,
 *                            as a power failure would
 *   OMBRA_FAULT_STOP_AT=N    SIGSTOP the process before counted call N, then
 *                            go on with it once continued
 *   OMBRA_FAULT_STOP_ON=op:name:name2
 *                            the same before the first counted call of that
 *                            kind on those names (calls on other threads
 *                            may come before it in any order); op read
 *                            (name2 empty) stops right after the first read
 *                            of that name that reaches the file's end, as a
 *                            writer may come between two reads (reads are
 *                            still not counted)
 *   OMBRA_FAULT_NO_RENAMEAT2=1
 *                            renameat2 fails with EINVAL, as on a file system
 *                            that does not know RENAME_NOREPLACE
 *   OMBRA_FAULT_NO_TMPFILE=1 opens with O_TMPFILE fail with EOPNOTSUPP, as on
 *                            a file system that cannot make unnamed files
 *   OMBRA_FAULT_LINK_ERRNO=ERR
 *                            every link fails with ERR (EPERM, say), as on a
 *                            file system that has no hard links
 *   OMBRA_FAULT_RENAME_ERRNO=ERR
 *                            every plain rename fails with ERR too
 *   OMBRA_FAULT_NO_THREADS=1 pthread_create fails with EAGAIN, as under a
 *                            process limit
 *   OMBRA_FAULT_NO_LEASE=1   F_SETLEASE fails with EINVAL, as on a file
 *                            system that offers no leases
 *   OMBRA_FAULT_ROOM=N       fstatvfs tells of N bytes free, as on a disk
 *                            that is nearly full
 *   OMBRA_FAULT_FAIL=op:N:ERR[:SUFFIX[:always]]
 *                            op is write, fsync, ftruncate, close or link
 *                            (of an unnamed file); from the
 *                            Nth such call on a file whose name ends in
 *                            SUFFIX (default .new, letter case ignored) the
 *                            call fails with ERR (ENOSPC, EIO, EDQUOT or a
 *                            number). A failing write models a full disk:
 *                            it succeeds again once an ftruncate has shrunk
 *                            such a file, unless "always" is given.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_FDS 1024
#define NAME_SIZE 256
#define MAX_INODES 512
#define UNNAMED "<unnamed>"

struct tracked_fd {
  int used;
  char name[NAME_SIZE];
  dev_t dev;
  ino_t ino;
};

/* Files the process wrote, for the power-loss model. */
struct written_inode {
  dev_t dev;
  ino_t ino;
  off_t durable; /* size as of its last fsync */
  int dirty;
  unsigned long writes; /* counts writes and truncations */
};

static struct tracked_fd fds[MAX_FDS];
static struct written_inode inodes[MAX_INODES];
static int inode_count;

static long counted;
static long kill_at = -1;
static long stop_at = -1;
static char stop_on[2 * NAME_SIZE + 16];
static int stopped_on;
static int power_loss;
static int no_renameat2;
static int no_tmpfile;
static int link_errno;
static int rename_errno;
static int no_threads;
static int no_lease;
static int trace_fd = -1;

static char fail_op[16];
static long fail_at = -1;
static int fail_errno;
static char fail_suffix[32] = ".new";
static int fail_always;
static long fail_seen;
static int disk_full;
static long long room = -1;

static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_write)(int, const void*, size_t);
static int (*real_close)(int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_ftruncate)(int, off_t);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_unlinkat)(int, const char*, int);
static long (*real_syscall)(long, ...);
static int (*real_closedir)(DIR*);
static int (*real_pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static int (*real_fcntl)(int, int, ...);
static int (*real_fstatvfs)(int, struct statvfs*);

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

static int parse_errno(const char* s) {
  if (strcmp(s, "ENOSPC") == 0) return ENOSPC;
  if (strcmp(s, "EIO") == 0) return EIO;
  if (strcmp(s, "EDQUOT") == 0) return EDQUOT;
  if (strcmp(s, "EPERM") == 0) return EPERM;
  if (strcmp(s, "EINVAL") == 0) return EINVAL;
  if (strcmp(s, "EACCES") == 0) return EACCES;
  return atoi(s);
}

static void parse_fail(const char* spec) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s", spec);
  char* save = NULL;
  char* op = strtok_r(buf, ":", &save);
  char* n = strtok_r(NULL, ":", &save);
  char* err = strtok_r(NULL, ":", &save);
  char* suffix = strtok_r(NULL, ":", &save);
  char* mode = strtok_r(NULL, ":", &save);
  if (!op || !n || !err) return;
  snprintf(fail_op, sizeof fail_op, "%s", op);
  fail_at = atol(n);
  fail_errno = parse_errno(err);
  if (suffix) snprintf(fail_suffix, sizeof fail_suffix, "%s", suffix);
  fail_always = mode && strcmp(mode, "always") == 0;
}

static void resolve_all(void) {
  if (real_openat) return;
  real_openat = (int (*)(int, const char*, int, ...))next_symbol("openat");
  real_write = (ssize_t(*)(int, const void*, size_t))next_symbol("write");
  real_close = (int (*)(int))next_symbol("close");
  real_fsync = (int (*)(int))next_symbol("fsync");
  real_fdatasync = (int (*)(int))next_symbol("fdatasync");
  real_ftruncate = (int (*)(int, off_t))next_symbol("ftruncate");
  real_renameat = (int (*)(int, const char*, int, const char*))next_symbol("renameat");
  real_renameat2 = (int (*)(int, const char*, int, const char*, unsigned))next_symbol("renameat2");
  real_linkat = (int (*)(int, const char*, int, const char*, int))next_symbol("linkat");
  real_unlinkat = (int (*)(int, const char*, int))next_symbol("unlinkat");
  real_syscall = (long (*)(long, ...))next_symbol("syscall");
  real_closedir = (int (*)(DIR*))next_symbol("closedir");
  real_pthread_create =
      (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))next_symbol("pthread_create");
  real_fcntl = (int (*)(int, int, ...))next_symbol("fcntl");
  real_fstatvfs = (int (*)(int, struct statvfs*))next_symbol("fstatvfs");
}

__attribute__((constructor)) static void fault_init(void) {
  resolve_all();
  const char* v;
  if ((v = getenv("OMBRA_FAULT_KILL_AT"))) kill_at = atol(v);
  if ((v = getenv("OMBRA_FAULT_STOP_AT"))) stop_at = atol(v);
  if ((v = getenv("OMBRA_FAULT_STOP_ON"))) snprintf(stop_on, sizeof stop_on, "%s", v);
  if ((v = getenv("OMBRA_FAULT_POWER_LOSS"))) power_loss = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_NO_RENAMEAT2"))) no_renameat2 = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_NO_TMPFILE"))) no_tmpfile = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_FAIL"))) parse_fail(v);
  if ((v = getenv("OMBRA_FAULT_LINK_ERRNO"))) link_errno = parse_errno(v);
  if ((v = getenv("OMBRA_FAULT_RENAME_ERRNO"))) rename_errno = parse_errno(v);
  if ((v = getenv("OMBRA_FAULT_NO_THREADS"))) no_threads = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_NO_LEASE"))) no_lease = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_ROOM"))) room = atoll(v);
  if ((v = getenv("OMBRA_FAULT_TRACE")))
    trace_fd = real_openat(AT_FDCWD, v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static int relative(const char* path) { return path && path[0] != '/'; }

/* Threads open and close files at once, and a descriptor number one closes
 * may be the next that another opens: the table is read and written under
 * a lock, which a report of the sanitizers (opening files itself) may take
 * again. */
static pthread_mutex_t fd_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

/* A copy of what is known of `fd`, for the calling thread; NULL when it is
 * not tracked. */
static struct tracked_fd* tracked(int fd) {
  static __thread struct tracked_fd copy;
  if (fd < 0 || fd >= MAX_FDS) return NULL;
  pthread_mutex_lock(&fd_lock);
  int used = fds[fd].used;
  if (used) copy = fds[fd];
  pthread_mutex_unlock(&fd_lock);
  return used ? &copy : NULL;
}

static void forget_fd(int fd) {
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&fd_lock);
  fds[fd].used = 0;
  pthread_mutex_unlock(&fd_lock);
}

static int ends_with_nocase(const char* s, const char* tail) {
  size_t ls = strlen(s), lt = strlen(tail);
  return ls >= lt && strcasecmp(s + ls - lt, tail) == 0;
}

static struct written_inode* inode_of(const struct tracked_fd* t) {
  for (int i = 0; i < inode_count; ++i)
    if (inodes[i].dev == t->dev && inodes[i].ino == t->ino) return &inodes[i];
  if (inode_count == MAX_INODES) return NULL;
  struct written_inode* w = &inodes[inode_count++];
  w->dev = t->dev;
  w->ino = t->ino;
  w->durable = 0;
  w->dirty = 0;
  return w;
}

/* What a power failure leaves: every file written since its last fsync is
 * cut back to its durable size. Files are found by inode, since the process
 * may have renamed them after writing. */
/* The model and the writes it follows are kept in step: an fsync on one
 * thread may overlap writes on another. Taken after count_lock, never before. */
static pthread_mutex_t model_lock = PTHREAD_MUTEX_INITIALIZER;

/* Cuts the files of the directory `path`; its state directories (ombra.d,
 * ombra.d.N), where the tool keeps its records, are walked too. */
static void lose_unsynced_in(const char* path, int depth) {
  DIR* d = opendir(path);
  if (!d) return;
  struct dirent* e;
  while ((e = readdir(d))) {
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    char inner[2 * NAME_SIZE];
    snprintf(inner, sizeof inner, "%s/%s", path, e->d_name);
    if (S_ISDIR(st.st_mode) && depth == 0 && strncmp(e->d_name, "ombra.d", 7) == 0) {
      lose_unsynced_in(inner, 1);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    for (int i = 0; i < inode_count; ++i) {
      struct written_inode* w = &inodes[i];
      if (w->dev != st.st_dev || w->ino != st.st_ino || !w->dirty) continue;
      if (st.st_size > w->durable) truncate(inner, w->durable);
    }
  }
  real_closedir(d);
}

static void lose_unsynced_data(void) {
  pthread_mutex_lock(&model_lock); /* no write lands after the cut; released by death */
  lose_unsynced_in(".", 0);
}

static void trace(const char* op, const char* name, const char* name2) {
  if (trace_fd < 0) return;
  char line[2 * NAME_SIZE + 64];
  int n = snprintf(line, sizeof line, "%ld %s %s%s%s\n", counted, op, name ? name : "?", name2 ? " " : "",
                   name2 ? name2 : "");
  if (n > 0) real_write(trace_fd, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
}

/* Deletions run on threads of their own: calls are counted one at a time. */
static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;

/* Called before every counted call. */
static void count_call(const char* op, const char* name, const char* name2) {
  pthread_mutex_lock(&count_lock);
  ++counted;
  trace(op, name, name2);
  if (counted == kill_at) {
    if (power_loss) lose_unsynced_data();
    raise(SIGKILL);
  }
  long now = counted;
  int stop = now == stop_at;
  if (stop_on[0] && !stopped_on) {
    char call[sizeof stop_on];
    snprintf(call, sizeof call, "%s:%s:%s", op, name ? name : "", name2 ? name2 : "");
    stop = stopped_on = strcmp(call, stop_on) == 0;
  }
  pthread_mutex_unlock(&count_lock);
  if (stop) raise(SIGSTOP);
}

/* True (errno set) when the injected failure hits this call. The tool may
 * sync several files at once, so the failure's state is kept under a lock. */
static pthread_mutex_t fail_lock = PTHREAD_MUTEX_INITIALIZER;

static int injected_failure(const char* op, const struct tracked_fd* t) {
  if (fail_at < 0 || strcmp(op, fail_op) != 0 || !ends_with_nocase(t->name, fail_suffix)) return 0;
  pthread_mutex_lock(&fail_lock);
  int fails = 0;
  ++fail_seen;
  if (fail_seen >= fail_at) {
    fails = 1;
    if (strcmp(op, "write") == 0 && !fail_always) {
      if (fail_seen == fail_at) disk_full = 1;
      fails = disk_full;
    }
  }
  pthread_mutex_unlock(&fail_lock);
  if (fails) errno = fail_errno;
  return fails;
}

static int unnamed_file(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

static void note_open(int fd, const char* path, int flags) {
  if (fd < 0 || fd >= MAX_FDS) return;
  pthread_mutex_lock(&fd_lock);
  if (!relative(path)) {
    fds[fd].used = 0;
    pthread_mutex_unlock(&fd_lock);
    return;
  }
  struct stat st;
  fds[fd].used = 1;
  snprintf(fds[fd].name, NAME_SIZE, "%s", unnamed_file(flags) ? UNNAMED : path);
  if (fstat(fd, &st) == 0) {
    fds[fd].dev = st.st_dev;
    fds[fd].ino = st.st_ino;
  }
  pthread_mutex_unlock(&fd_lock);
  /* A new file may reuse the inode of one deleted before: nothing of it is
   * durable yet. */
  if (((flags & O_CREAT) && (flags & O_EXCL)) || unnamed_file(flags)) {
    pthread_mutex_lock(&model_lock);
    struct tracked_fd* t = tracked(fd);
    struct written_inode* w = t ? inode_of(t) : NULL;
    if (w) w->durable = w->dirty = 0;
    pthread_mutex_unlock(&model_lock);
  }
}

static int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
  resolve_all();
  if (relative(path)) count_call("open", unnamed_file(flags) ? UNNAMED : path, NULL);
  if (relative(path) && unnamed_file(flags) && no_tmpfile) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int fd = real_openat(dirfd, path, flags, mode);
  note_open(fd, path, flags);
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(dirfd, path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return do_openat(AT_FDCWD, path, flags, mode);
}

int __open_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return do_openat(dirfd, path, flags, 0); }

/* Reads are only watched for OMBRA_FAULT_STOP_ON=read:NAME: */
ssize_t read(int fd, void* data, size_t size) {
  static ssize_t (*real_read)(int, void*, size_t);
  if (!real_read) real_read = (ssize_t(*)(int, void*, size_t))next_symbol("read");
  struct tracked_fd* t = strncmp(stop_on, "read:", 5) == 0 ? tracked(fd) : NULL;
  if (!t) return real_read(fd, data, size);
  ssize_t n = real_read(fd, data, size);
  struct stat st;
  if (n <= 0 || fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_CUR) != st.st_size) return n;
  char call[sizeof stop_on];
  snprintf(call, sizeof call, "read:%s:", t->name);
  pthread_mutex_lock(&count_lock);
  int stop = !stopped_on && strcmp(call, stop_on) == 0;
  if (stop) stopped_on = 1;
  pthread_mutex_unlock(&count_lock);
  if (stop) raise(SIGSTOP);
  return n;
}

ssize_t write(int fd, const void* data, size_t size) {
  resolve_all();
  struct tracked_fd* t = tracked(fd);
  if (!t) return real_write(fd, data, size);
  count_call("write", t->name, NULL);
  if (injected_failure("write", t)) return -1;
  pthread_mutex_lock(&model_lock);
  struct written_inode* w = inode_of(t);
  if (w) {
    w->dirty = 1;
    ++w->writes;
  }
  ssize_t r = real_write(fd, data, size);
  pthread_mutex_unlock(&model_lock);
  return r;
}

static int do_sync(int fd, int (*real)(int), const char* op) {
  resolve_all();
  struct tracked_fd* t = tracked(fd);
  if (!t) return real(fd);
  count_call(op, t->name, NULL);
  if (injected_failure("fsync", t)) return -1;
  /* What the sync covers is what was there when it began; writes made on
   * other threads while it runs may not be on the disk. */
  pthread_mutex_lock(&model_lock);
  struct stat st;
  int regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  struct written_inode* w = regular ? inode_of(t) : NULL;
  unsigned long writes = w ? w->writes : 0;
  pthread_mutex_unlock(&model_lock);
  int r = real(fd);
  if (r == 0 && w) {
    pthread_mutex_lock(&model_lock);
    w->durable = st.st_size;
    if (w->writes == writes) w->dirty = 0;
    pthread_mutex_unlock(&model_lock);
  }
  return r;
}

int fsync(int fd) { return do_sync(fd, real_fsync, "fsync"); }
int fdatasync(int fd) { return do_sync(fd, real_fdatasync, "fdatasync"); }

static int do_ftruncate(int fd, off_t size) {
  resolve_all();
  struct tracked_fd* t = tracked(fd);
  if (!t) return real_ftruncate(fd, size);
  count_call("ftruncate", t->name, NULL);
  if (injected_failure("ftruncate", t)) return -1;
  struct stat st;
  int shrinks = fstat(fd, &st) == 0 && size < st.st_size;
  pthread_mutex_lock(&model_lock);
  int r = real_ftruncate(fd, size);
  if (r == 0 && shrinks && ends_with_nocase(t->name, fail_suffix)) {
    pthread_mutex_lock(&fail_lock);
    disk_full = 0;
    pthread_mutex_unlock(&fail_lock);
  }
  struct written_inode* w = inode_of(t);
  if (w) {
    w->dirty = 1;
    ++w->writes;
    if (w->durable > size) w->durable = size;
  }
  pthread_mutex_unlock(&model_lock);
  return r;
}

int ftruncate(int fd, off_t size) { return do_ftruncate(fd, size); }
int ftruncate64(int fd, off_t size) { return do_ftruncate(fd, size); }

int close(int fd) {
  resolve_all();
  struct tracked_fd* t = tracked(fd);
  if (!t) return real_close(fd);
  count_call("close", t->name, NULL);
  forget_fd(fd);
  if (injected_failure("close", t)) {
    real_close(fd);
    return -1;
  }
  return real_close(fd);
}

/* Listings close their descriptor inside the library; forget it here. */
int closedir(DIR* d) {
  resolve_all();
  forget_fd(dirfd(d));
  return real_closedir(d);
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
  resolve_all();
  count_call("rename", from, to);
  if (no_renameat2) {
    errno = EINVAL;
    return -1;
  }
  return real_renameat2(olddirfd, from, newdirfd, to, flags);
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  resolve_all();
  count_call("rename", from, to);
  if (rename_errno) {
    errno = rename_errno;
    return -1;
  }
  return real_renameat(olddirfd, from, newdirfd, to);
}

int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

/* The open file that a link names: /proc/self/fd/N, or the descriptor
 * itself with AT_EMPTY_PATH. */
static int linked_file(int olddirfd, const char* from, int flags) {
  static const char proc[] = "/proc/self/fd/";
  if ((flags & AT_EMPTY_PATH) && from && !*from) return olddirfd;
  if (from && strncmp(from, proc, sizeof proc - 1) == 0) return atoi(from + sizeof proc - 1);
  return -1;
}

int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
  resolve_all();
  const int linked = linked_file(olddirfd, from, flags);
  struct tracked_fd* t = tracked(linked);
  count_call("link", t ? t->name : from, to);
  if (t && injected_failure("link", t)) return -1;
  if (link_errno) {
    errno = link_errno;
    return -1;
  }
  int r = real_linkat(olddirfd, from, newdirfd, to, flags);
  if (r == 0 && t) {
    pthread_mutex_lock(&fd_lock);
    if (fds[linked].used) snprintf(fds[linked].name, NAME_SIZE, "%s", to);
    pthread_mutex_unlock(&fd_lock);
  }
  return r;
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
  resolve_all();
  count_call("unlink", path, NULL);
  return real_unlinkat(dirfd, path, flags);
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

long syscall(long number, ...) {
  resolve_all();
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_renameat2
  if (number == SYS_renameat2) {
    count_call("rename", (const char*)a[1], (const char*)a[3]);
    if (no_renameat2) {
      errno = EINVAL;
      return -1;
    }
  }
#endif
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  resolve_all();
  if (no_threads) return EAGAIN;
  return real_pthread_create(thread, attr, start, arg);
}

static int do_fcntl(int fd, int cmd, void* arg) {
  resolve_all();
  if (cmd == F_SETLEASE && no_lease) {
    errno = EINVAL;
    return -1;
  }
  return real_fcntl(fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return do_fcntl(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return do_fcntl(fd, cmd, arg);
}

int fstatvfs(int fd, struct statvfs* out) {
  resolve_all();
  int r = real_fstatvfs(fd, out);
  if (r == 0 && room >= 0) {
    out->f_frsize = 1;
    out->f_bavail = (fsblkcnt_t)room;
  }
  return r;
}
