/* Fault injection for the durability tests, loaded into ombra with
 * LD_PRELOAD. The tool itself carries no hook: everything lives here.
 *
 * Counted calls are those that touch the working directory or a directory
 * opened by a relative name: opens by a relative name (the directory "."
 * included), and every write (write, writev, pwrite, pwritev, fallocate,
 * copy_file_range, sendfile), ftruncate, fsync, fdatasync, syncfs and close
 * on the descriptors they returned; renames, links, unlinks and mkdirs by relative
 * name (the NOREPLACE rename the tool issues through syscall() included). A
 * file opened with O_TMPFILE goes by the name <unnamed> until a link through
 * /proc/self/fd (or AT_EMPTY_PATH) names it; an open that may create its
 * file is traced with O_CREAT after the name. Console output (standard error,
 * /dev/tty) and reads are not counted: they change nothing on the disk, so a
 * kill there tells nothing new. Every write is traced as "write".
 *
 * Environment:
 *   OMBRA_FAULT_TRACE=path   append "N op name" for every counted call
 *   OMBRA_FAULT_KILL_AT=N    SIGKILL the process before counted call N
 *   OMBRA_FAULT_POWER_LOSS=1 with KILL_AT: first undo what a power failure
 *                            undoes: every file the process wrote or cut
 *                            goes back to what its last successful fsync
 *                            (or syncfs of its file system) made durable (bytes overwritten since come
 *                            back, a truncation since is undone), and every
 *                            directory change (create, link, rename, unlink,
 *                            mkdir) since the last fsync of its directory
 *                            (or syncfs) is undone, newest first
 *   OMBRA_FAULT_POWER_LOSS=2 the same, but what was written reached the disk
 *                            (as the kernel's write-back may have made it):
 *                            only the directory changes are undone, and a
 *                            file cut since its last fsync comes back as it
 *                            was right before the first of those cuts
 *   OMBRA_FAULT_POWER_LOSS=3 as 1, on a file system that writes a directory's
 *                            changes back in any order: the unsynced unlinks
 *                            reached the disk, while the unsynced creates,
 *                            links, renames and mkdirs did not
 *   OMBRA_FAULT_POWER_LOSS_AT_EXIT=1
 *                            the power loss comes as the process exits (no
 *                            KILL_AT needed)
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
 *   OMBRA_FAULT_STOP_NTH=N   STOP_ON stops at the Nth such call, not the first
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
 *   OMBRA_FAULT_THREADS=N    the first N thread starts succeed and every
 *                            later one fails with EAGAIN, as under a limit
 *                            the run reaches while it works
 *   OMBRA_FAULT_NO_LEASE=1   F_SETLEASE fails with EINVAL, as on a file
 *                            system that offers no leases
 *   OMBRA_FAULT_ROOM=N       fstatvfs tells of N bytes free, as on a disk
 *                            that is nearly full
 *   OMBRA_FAULT_SLOW_SYNC=SUFFIX:MS
 *                            the first fsync or fdatasync of a file whose
 *                            name ends in SUFFIX (letter case ignored) waits
 *                            MS milliseconds first, as a device busy with its
 *                            journal makes it; it is counted once the wait
 *                            is over
 *   OMBRA_FAULT_FS_TYPE=HEX  fstatfs tells of that kind of file system
 *                            (65735546 FUSE, ef53 ext4, say)
 *   OMBRA_FAULT_FAIL=op:N:ERR[:SUFFIX[:MODE]][,op:N:ERR...]
 *                            op is write (any write path), fsync (fdatasync
 *                            too), syncfs, ftruncate, close, link, unlink, create
 *                            (an open with O_CREAT), rename (either form)
 *                            or mkdir. From the Nth such call on a file
 *                            whose name (either name, for a link or a
 *                            rename) ends in SUFFIX (default .new, letter
 *                            case ignored; a whole name names one file) the
 *                            call fails with ERR (ENOSPC, EIO, EDQUOT, EPERM,
 *                            EACCES, EEXIST, ENOENT, EROFS or a number).
 *                            A failing write models a full disk: it succeeds
 *                            again once an ftruncate has shrunk such a file,
 *                            unless MODE is "always". MODE "once" fails the
 *                            Nth call alone; for fsync it is what Linux does
 *                            after a failed write-back: the error is told
 *                            once, the data written since the last good sync
 *                            is gone (its bytes read back as they were, or
 *                            as zeros past what was durable) and the next
 *                            fsync succeeds; for syncfs, the same befalls
 *                            every file of that file system that the model
 *                            follows. Several specs, comma-separated, count
 *                            apart.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define MAX_FDS 1024
#define NAME_SIZE 256
#define MAX_INODES 4096
#define MAX_DIRS 16
#define MAX_FAILS 4
#define UNNAMED "<unnamed>"

struct tracked_fd {
  int used;
  char name[NAME_SIZE];
  dev_t dev;
  ino_t ino;
};

/* Bytes a write or a truncation took away from what was durable: put back
 * at a power loss, newest first. */
struct saved_bytes {
  struct saved_bytes* next;
  off_t at;
  size_t size;
  unsigned long seq;
  char data[];
};

/* Files the process wrote, for the power-loss model. */
struct written_inode {
  dev_t dev;
  ino_t ino;
  off_t durable; /* size as of its last good fsync */
  char snapshot[32]; /* its bytes before a cut since, in the stash (POWER_LOSS=2) */
  int dirty;
  unsigned long writes; /* counts writes and truncations */
  struct saved_bytes* saved; /* newest first */
};

/* Directories whose entries the process changed. */
struct known_dir {
  dev_t dev;
  ino_t ino;
  int fd; /* a descriptor of our own */
};

enum change_kind { CH_CREATE, CH_LINK, CH_RENAME, CH_UNLINK, CH_MKDIR };

/* A directory change not yet made durable by an fsync of its directory. */
struct change {
  struct change* next; /* older */
  enum change_kind kind;
  int dir; /* where the name went, or went away from */
  char name[NAME_SIZE];
  int from_dir; /* a rename's old place */
  char from[NAME_SIZE];
  char stash[32]; /* an unlinked or replaced file, kept for the undo */
};

struct fail_spec {
  char op[16];
  long at;
  int error;
  char suffix[NAME_SIZE];
  int always, once;
  long seen;
  int disk_full;
};

static struct tracked_fd fds[MAX_FDS];
static struct written_inode inodes[MAX_INODES];
static int inode_count;
static struct known_dir dirs[MAX_DIRS];
static int dir_count;
static struct change* changes; /* newest first */
static unsigned long save_seq;
static unsigned long stash_seq;
static int stash_fd = -1;
static char stash_path[PATH_MAX];

static long counted;
static long kill_at = -1;
static long stop_at = -1;
static char stop_on[2 * NAME_SIZE + 16];
static int stopped_on;
static long stop_nth = 1;
static long stop_seen;
static int power_loss; /* 1: nothing unsynced is kept; 2: written bytes are; 3: unlinks are */
static int power_loss_at_exit;
static int model_data; /* the bytes a power loss or a lost write-back takes are kept */
static int no_renameat2;
static int no_tmpfile;
static int link_errno;
static int rename_errno;
static int no_threads;
static long threads_allowed = -1; /* OMBRA_FAULT_THREADS, -1: no limit */
static long threads_asked;
static int no_lease;
static int trace_fd = -1;

static struct fail_spec fails[MAX_FAILS];
static int fail_count;
static long long room = -1;
static char slow_sync_suffix[NAME_SIZE];
static long slow_sync_ms;
static int slow_sync_done;
static unsigned long fs_type;
static int fs_type_set;

static int (*real_openat)(int, const char*, int, ...);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev2)(int, const struct iovec*, int, off_t, int);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_posix_fallocate)(int, off_t, off_t);
static ssize_t (*real_copy_file_range)(int, off_t*, int, off_t*, size_t, unsigned);
static ssize_t (*real_sendfile)(int, int, off_t*, size_t);
static int (*real_close)(int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_syncfs)(int);
static int (*real_ftruncate)(int, off_t);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);
static int (*real_linkat)(int, const char*, int, const char*, int);
static int (*real_unlinkat)(int, const char*, int);
static int (*real_mkdirat)(int, const char*, mode_t);
static long (*real_syscall)(long, ...);
static int (*real_closedir)(DIR*);
static int (*real_pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static int (*real_fcntl)(int, int, ...);
static int (*real_fstatvfs)(int, struct statvfs*);
static int (*real_fstatfs)(int, struct statfs*);
static int (*real_fstatfs64)(int, struct statfs64*);

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

static int parse_errno(const char* s) {
  static const struct {
    const char* name;
    int value;
  } known[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EDQUOT", EDQUOT}, {"EPERM", EPERM},
               {"EINVAL", EINVAL}, {"EACCES", EACCES}, {"EEXIST", EEXIST}, {"ENOENT", ENOENT},
               {"EROFS", EROFS},   {"EBUSY", EBUSY},   {"EMFILE", EMFILE}, {"ENAMETOOLONG", ENAMETOOLONG},
               {"ENOSYS", ENOSYS}};
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (strcmp(s, known[i].name) == 0) return known[i].value;
  return atoi(s);
}

static void parse_fail(const char* spec) {
  if (fail_count == MAX_FAILS) return;
  char buf[NAME_SIZE + 64];
  snprintf(buf, sizeof buf, "%s", spec);
  char* save = NULL;
  char* op = strtok_r(buf, ":", &save);
  char* n = strtok_r(NULL, ":", &save);
  char* err = strtok_r(NULL, ":", &save);
  char* suffix = strtok_r(NULL, ":", &save);
  char* mode = strtok_r(NULL, ":", &save);
  if (!op || !n || !err) return;
  struct fail_spec* f = &fails[fail_count++];
  snprintf(f->op, sizeof f->op, "%s", op);
  f->at = atol(n);
  f->error = parse_errno(err);
  snprintf(f->suffix, sizeof f->suffix, "%s", suffix ? suffix : ".new");
  f->always = mode && strcmp(mode, "always") == 0;
  f->once = mode && strcmp(mode, "once") == 0;
}

static void parse_fails(const char* list) {
  char buf[4 * (NAME_SIZE + 64)];
  snprintf(buf, sizeof buf, "%s", list);
  char* save = NULL;
  for (char* spec = strtok_r(buf, ",", &save); spec; spec = strtok_r(NULL, ",", &save)) parse_fail(spec);
}

static void resolve_all(void) {
  if (real_openat) return;
  real_write = (ssize_t(*)(int, const void*, size_t))next_symbol("write");
  real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))next_symbol("pwrite");
  real_writev = (ssize_t(*)(int, const struct iovec*, int))next_symbol("writev");
  real_pwritev = (ssize_t(*)(int, const struct iovec*, int, off_t))next_symbol("pwritev");
  real_pwritev2 = (ssize_t(*)(int, const struct iovec*, int, off_t, int))next_symbol("pwritev2");
  real_fallocate = (int (*)(int, int, off_t, off_t))next_symbol("fallocate");
  real_posix_fallocate = (int (*)(int, off_t, off_t))next_symbol("posix_fallocate");
  real_copy_file_range = (ssize_t(*)(int, off_t*, int, off_t*, size_t, unsigned))next_symbol("copy_file_range");
  real_sendfile = (ssize_t(*)(int, int, off_t*, size_t))next_symbol("sendfile");
  real_close = (int (*)(int))next_symbol("close");
  real_fsync = (int (*)(int))next_symbol("fsync");
  real_fdatasync = (int (*)(int))next_symbol("fdatasync");
  real_syncfs = (int (*)(int))next_symbol("syncfs");
  real_ftruncate = (int (*)(int, off_t))next_symbol("ftruncate");
  real_renameat = (int (*)(int, const char*, int, const char*))next_symbol("renameat");
  real_renameat2 = (int (*)(int, const char*, int, const char*, unsigned))next_symbol("renameat2");
  real_linkat = (int (*)(int, const char*, int, const char*, int))next_symbol("linkat");
  real_unlinkat = (int (*)(int, const char*, int))next_symbol("unlinkat");
  real_mkdirat = (int (*)(int, const char*, mode_t))next_symbol("mkdirat");
  real_syscall = (long (*)(long, ...))next_symbol("syscall");
  real_closedir = (int (*)(DIR*))next_symbol("closedir");
  real_pthread_create =
      (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))next_symbol("pthread_create");
  real_fcntl = (int (*)(int, int, ...))next_symbol("fcntl");
  real_fstatvfs = (int (*)(int, struct statvfs*))next_symbol("fstatvfs");
  real_fstatfs = (int (*)(int, struct statfs*))next_symbol("fstatfs");
  real_fstatfs64 = (int (*)(int, struct statfs64*))next_symbol("fstatfs64");
  real_openat = (int (*)(int, const char*, int, ...))next_symbol("openat");
}

/* Unlinked and replaced files wait in a directory beside the working one
 * (the same file system, so a link reaches it), until their unlink is
 * durable or a power loss puts them back. */
static void make_stash(void) {
  char cwd[PATH_MAX - 32];
  if (!getcwd(cwd, sizeof cwd)) return;
  snprintf(stash_path, sizeof stash_path, "%s.stash-%d", cwd, (int)getpid());
  if (real_mkdirat(AT_FDCWD, stash_path, 0700) != 0) return;
  stash_fd = real_openat(AT_FDCWD, stash_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

static void remove_tree_at(int parent, const char* name) {
  int fd = real_openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* d = fdopendir(fd);
    if (d) {
      struct dirent* e;
      while ((e = readdir(d)))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
          if (real_unlinkat(dirfd(d), e->d_name, 0) != 0) remove_tree_at(dirfd(d), e->d_name);
        }
      real_closedir(d);
    } else {
      real_close(fd);
    }
  }
  real_unlinkat(parent, name, AT_REMOVEDIR);
}

static void drop_stash(void) {
  if (stash_fd < 0) return;
  real_close(stash_fd);
  stash_fd = -1;
  remove_tree_at(AT_FDCWD, stash_path);
}

static void lose_unsynced_data(void);

__attribute__((destructor)) static void fault_fini(void) {
  if (power_loss_at_exit) lose_unsynced_data();
  drop_stash();
}

__attribute__((constructor)) static void fault_init(void) {
  resolve_all();
  const char* v;
  if ((v = getenv("OMBRA_FAULT_KILL_AT"))) kill_at = atol(v);
  if ((v = getenv("OMBRA_FAULT_STOP_AT"))) stop_at = atol(v);
  if ((v = getenv("OMBRA_FAULT_STOP_ON"))) snprintf(stop_on, sizeof stop_on, "%s", v);
  if ((v = getenv("OMBRA_FAULT_STOP_NTH"))) stop_nth = atol(v);
  if ((v = getenv("OMBRA_FAULT_POWER_LOSS"))) power_loss = atoi(v);
  if ((v = getenv("OMBRA_FAULT_POWER_LOSS_AT_EXIT"))) power_loss_at_exit = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_NO_RENAMEAT2"))) no_renameat2 = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_NO_TMPFILE"))) no_tmpfile = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_FAIL"))) parse_fails(v);
  if ((v = getenv("OMBRA_FAULT_LINK_ERRNO"))) link_errno = parse_errno(v);
  if ((v = getenv("OMBRA_FAULT_RENAME_ERRNO"))) rename_errno = parse_errno(v);
  if ((v = getenv("OMBRA_FAULT_NO_THREADS"))) no_threads = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_THREADS"))) threads_allowed = atol(v);
  if ((v = getenv("OMBRA_FAULT_NO_LEASE"))) no_lease = atoi(v) != 0;
  if ((v = getenv("OMBRA_FAULT_ROOM"))) room = atoll(v);
  if ((v = getenv("OMBRA_FAULT_SLOW_SYNC"))) {
    const char* colon = strrchr(v, ':');
    if (colon && (size_t)(colon - v) < sizeof slow_sync_suffix) {
      memcpy(slow_sync_suffix, v, (size_t)(colon - v));
      slow_sync_ms = atol(colon + 1);
    }
  }
  if ((v = getenv("OMBRA_FAULT_FS_TYPE"))) {
    fs_type = strtoul(v, NULL, 16);
    fs_type_set = 1;
  }
  if ((v = getenv("OMBRA_FAULT_TRACE")))
    trace_fd = real_openat(AT_FDCWD, v, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  /* A power loss comes with a kill or at the exit: without either, nothing
   * is modelled. */
  if (kill_at < 0 && !power_loss_at_exit) power_loss = 0;
  if (!power_loss) power_loss_at_exit = 0;
  if (power_loss) make_stash();
  model_data = power_loss == 1 || power_loss == 3;
  for (int i = 0; i < fail_count; ++i)
    model_data = model_data || (fails[i].once && (strcmp(fails[i].op, "fsync") == 0 || strcmp(fails[i].op, "syncfs") == 0));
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

/* The model and the writes it follows are kept in step: an fsync on one
 * thread may overlap writes on another. Taken after count_lock, never
 * before; held by a power loss until the process dies. */
static pthread_mutex_t model_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void free_saved(struct saved_bytes** list, unsigned long up_to) {
  /* Drops the entries of sequence number up_to and below (all of them when
   * up_to is ULONG_MAX); the list is newest first. */
  struct saved_bytes** p = list;
  while (*p && (*p)->seq > up_to) p = &(*p)->next;
  struct saved_bytes* s = *p;
  *p = NULL;
  while (s) {
    struct saved_bytes* next = s->next;
    free(s);
    s = next;
  }
}

/* The model's entry for the file `fd` (model_lock held); a file seen for the
 * first time is durable as it stands. */
static struct written_inode* inode_of_fd(int fd, const struct tracked_fd* t) {
  for (int i = 0; i < inode_count; ++i)
    if (inodes[i].dev == t->dev && inodes[i].ino == t->ino) return &inodes[i];
  if (inode_count == MAX_INODES) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NULL;
  struct written_inode* w = &inodes[inode_count++];
  memset(w, 0, sizeof *w);
  w->dev = t->dev;
  w->ino = t->ino;
  w->durable = st.st_size;
  return w;
}

/* A descriptor that reads the file open as `fd`, which the tool may have
 * opened for writing only; -1 when there is none. */
static int reader_of(int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return real_openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
}

/* The file's bytes as they are, kept in the stash for a power loss that
 * undoes the cut about to be made (model_lock held). */
static void take_snapshot(int fd, struct written_inode* w) {
  if (stash_fd < 0) return;
  snprintf(w->snapshot, sizeof w->snapshot, "s%lu", ++stash_seq);
  int out = real_openat(stash_fd, w->snapshot, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int in = reader_of(fd);
  char buf[1 << 16];
  ssize_t n;
  if (out < 0 || in < 0) w->snapshot[0] = 0;
  for (off_t at = 0; out >= 0 && in >= 0 && (n = pread(in, buf, sizeof buf, at)) > 0; at += n)
    real_pwrite(out, buf, (size_t)n, at);
  if (in >= 0) real_close(in);
  if (out >= 0) real_close(out);
  w->dirty = 1;
}

static void drop_snapshot(struct written_inode* w) {
  if (!w->snapshot[0]) return;
  if (stash_fd >= 0) real_unlinkat(stash_fd, w->snapshot, 0);
  w->snapshot[0] = 0;
}

/* Keeps the bytes of [at, at + size) that are durable now and about to be
 * overwritten or cut off (model_lock held). */
static void save_durable_bytes(int fd, struct written_inode* w, off_t at, off_t size) {
  if (!model_data || size <= 0 || at >= w->durable) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  off_t end = at + size;
  if (end > w->durable) end = w->durable;
  if (end > st.st_size) end = st.st_size; /* beyond the file's end there is nothing to keep */
  if (end <= at) return;
  struct saved_bytes* s = malloc(sizeof *s + (size_t)(end - at));
  if (!s) return;
  s->at = at;
  s->size = (size_t)(end - at);
  s->seq = ++save_seq;
  int in = reader_of(fd);
  const int read = in >= 0 && pread(in, s->data, s->size, at) == (ssize_t)s->size;
  if (in >= 0) real_close(in);
  if (!read) {
    free(s);
    return;
  }
  s->next = w->saved;
  w->saved = s;
}

/* Puts the file open as `fd` back to its durable image: its durable size,
 * with the bytes overwritten since put back. */
static void restore_durable_data(int fd, struct written_inode* w) {
  real_ftruncate(fd, w->durable);
  /* Oldest last: where a range was overwritten twice, its durable bytes are
   * those saved first. */
  for (struct saved_bytes* s = w->saved; s; s = s->next) real_pwrite(fd, s->data, s->size, s->at);
}

/* What a power loss leaves of the file open as `fd`. */
static void restore_durable_image(int fd, struct written_inode* w) {
  if (power_loss == 2) {
    int in = w->snapshot[0] && stash_fd >= 0 ? real_openat(stash_fd, w->snapshot, O_RDONLY | O_CLOEXEC) : -1;
    if (in >= 0) {
      char buf[1 << 16];
      ssize_t n;
      real_ftruncate(fd, 0);
      for (off_t at = 0; (n = pread(in, buf, sizeof buf, at)) > 0; at += n) real_pwrite(fd, buf, (size_t)n, at);
      real_close(in);
    }
    return;
  }
  restore_durable_data(fd, w);
}

/* Set around the count of an open that may create its file, for its trace. */
static __thread int creating;

static void trace(const char* op, const char* name, const char* name2) {
  if (trace_fd < 0) return;
  if (creating) name2 = "O_CREAT";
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
    stop = stopped_on = strcmp(call, stop_on) == 0 && ++stop_seen == stop_nth;
  }
  pthread_mutex_unlock(&count_lock);
  if (stop) raise(SIGSTOP);
}

/* The spec whose failure hits this call, or NULL (errno set when one
 * does). The tool may sync several files at once, so the failures' state is
 * kept under a lock. */
static pthread_mutex_t fail_lock = PTHREAD_MUTEX_INITIALIZER;

static struct fail_spec* injected_failure(const char* op, const char* name, const char* name2) {
  struct fail_spec* hit = NULL;
  pthread_mutex_lock(&fail_lock);
  for (int i = 0; i < fail_count && !hit; ++i) {
    struct fail_spec* f = &fails[i];
    if (strcmp(op, f->op) != 0) continue;
    if (!(name && ends_with_nocase(name, f->suffix)) && !(name2 && ends_with_nocase(name2, f->suffix))) continue;
    ++f->seen;
    int fails_now = f->once ? f->seen == f->at : f->seen >= f->at;
    if (fails_now && strcmp(op, "write") == 0 && !f->always && !f->once) {
      if (f->seen == f->at) f->disk_full = 1;
      fails_now = f->disk_full;
    }
    if (fails_now) hit = f;
  }
  pthread_mutex_unlock(&fail_lock);
  if (hit) errno = hit->error;
  return hit;
}

static int unnamed_file(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

/* Directories, found by their identity; a descriptor of our own reaches
 * each for the undo (model_lock held). */
static int dir_index(const struct stat* st) {
  for (int i = 0; i < dir_count; ++i)
    if (dirs[i].dev == st->st_dev && dirs[i].ino == st->st_ino) return i;
  return -1;
}

static int known_dir_of_fd(int fd) {
  struct stat st;
  if (fstatat(fd, "", &st, AT_EMPTY_PATH) != 0 || !S_ISDIR(st.st_mode)) return -1;
  int i = dir_index(&st);
  if (i >= 0 || dir_count == MAX_DIRS) return i;
  int mine = real_openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (mine < 0) return -1;
  dirs[dir_count].dev = st.st_dev;
  dirs[dir_count].ino = st.st_ino;
  dirs[dir_count].fd = mine;
  return dir_count++;
}

/* The directory that holds `path` relative to `dirfd`, and the last part of
 * the path in `leaf`. */
static int parent_of(int dirfd, const char* path, const char** leaf) {
  const char* slash = strrchr(path, '/');
  *leaf = slash ? slash + 1 : path;
  if (!slash) return known_dir_of_fd(dirfd);
  char parent[PATH_MAX];
  snprintf(parent, sizeof parent, "%.*s", (int)(slash - path), path);
  int fd = real_openat(dirfd, parent[0] ? parent : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int i = known_dir_of_fd(fd);
  real_close(fd);
  return i;
}

static struct change* new_change(enum change_kind kind, int dir, const char* name) {
  struct change* c = calloc(1, sizeof *c);
  if (!c) return NULL;
  c->kind = kind;
  c->dir = dir;
  c->from_dir = -1;
  snprintf(c->name, sizeof c->name, "%s", name);
  return c;
}

static void push_change(struct change* c) {
  c->next = changes;
  changes = c;
}

/* Links the file `name` of directory `dir` into the stash, for an undo; its
 * stash name goes into `c`. */
static int stash_file(struct change* c, int dir, const char* name) {
  if (stash_fd < 0) return 0;
  snprintf(c->stash, sizeof c->stash, "%lu", ++stash_seq);
  if (real_linkat(dirs[dir].fd, name, stash_fd, c->stash, 0) == 0) return 1;
  c->stash[0] = 0;
  return 0;
}

static void drop_change(struct change* c) {
  if (c->stash[0] && stash_fd >= 0) real_unlinkat(stash_fd, c->stash, 0);
  free(c);
}

/* A change prepared before its call: kept for an undo when the call made
 * it (`r` is 0), else dropped. */
static void settle_change(struct change* c, int r) {
  if (!c) return;
  if (r == 0)
    push_change(c);
  else
    drop_change(c);
}

/* An fsync of a directory makes its changes durable (model_lock held). */
static void directory_synced(int dir) {
  struct change** p = &changes;
  while (*p) {
    struct change* c = *p;
    if (c->dir == dir || c->from_dir == dir) {
      *p = c->next;
      drop_change(c);
    } else {
      p = &c->next;
    }
  }
}

static void undo_change(const struct change* c) {
  int d = dirs[c->dir].fd;
  switch (c->kind) {
    case CH_CREATE:
    case CH_LINK:
      real_unlinkat(d, c->name, 0);
      break;
    case CH_MKDIR:
      remove_tree_at(d, c->name);
      break;
    case CH_UNLINK:
      if (c->stash[0] && power_loss != 3) real_linkat(stash_fd, c->stash, d, c->name, 0);
      break;
    case CH_RENAME:
      real_renameat(d, c->name, dirs[c->from_dir].fd, c->from);
      if (c->stash[0]) real_linkat(stash_fd, c->stash, d, c->name, 0);
      break;
  }
}

/* Calls `visit` for each regular file of the known directories that the
 * model follows, with the open directory and the file's name there; with
 * `only`, for those of that file system alone. */
static void for_each_followed_file(void (*visit)(DIR* d, const char* name, const struct stat* st,
                                                 struct written_inode* w),
                                   const dev_t* only) {
  for (int i = 0; i < dir_count; ++i) {
    if (only && dirs[i].dev != *only) continue;
    int fd = real_openat(dirs[i].fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? NULL : fdopendir(fd);
    if (!d) continue;
    struct dirent* e;
    while ((e = readdir(d))) {
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      for (int k = 0; k < inode_count; ++k)
        if (inodes[k].dev == st.st_dev && inodes[k].ino == st.st_ino) visit(d, e->d_name, &st, &inodes[k]);
    }
    real_closedir(d);
  }
}

static void restore_file(DIR* d, const char* name, const struct stat* st, struct written_inode* w) {
  (void)st;
  if (!w->dirty) return; /* once, for a file under several names */
  int f = real_openat(dirfd(d), name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return;
  restore_durable_image(f, w);
  w->dirty = 0;
  real_close(f);
}

static void make_durable(DIR* d, const char* name, const struct stat* st, struct written_inode* w) {
  (void)d;
  (void)name;
  w->durable = st->st_size;
  w->dirty = 0;
  free_saved(&w->saved, ULONG_MAX);
  drop_snapshot(w);
}

/* Cuts every file that the model follows back to its durable image, found
 * in the known directories by identity. */
static void restore_files(void) { for_each_followed_file(restore_file, NULL); }

static void lose_written_back(int fd, struct written_inode* w);

static void lose_file(DIR* d, const char* name, const struct stat* st, struct written_inode* w) {
  (void)st;
  if (!w->dirty) return;
  int f = real_openat(dirfd(d), name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return;
  lose_written_back(f, w);
  real_close(f);
}

/* The files open without a name yet on file system `dev`, for `visit`. */
static void for_each_unnamed_file(dev_t dev, void (*visit)(int fd, struct written_inode* w)) {
  for (int fd = 0; fd < MAX_FDS; ++fd) {
    struct tracked_fd* t = tracked(fd);
    if (!t || t->dev != dev || strcmp(t->name, UNNAMED) != 0) continue;
    struct written_inode* w = inode_of_fd(fd, t);
    if (w) visit(fd, w);
  }
}

static void unnamed_durable(int fd, struct written_inode* w) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  make_durable(NULL, NULL, &st, w);
}

static void unnamed_lost(int fd, struct written_inode* w) {
  if (w->dirty) lose_written_back(fd, w);
}

/* After a sync of the whole file system `dev` every file the model follows
 * there, named or not yet, is durable as it stands, and so is every change
 * of its directories. */
static void everything_durable(dev_t dev) {
  for (int i = 0; i < dir_count; ++i)
    if (dirs[i].dev == dev) directory_synced(i);
  for_each_followed_file(make_durable, &dev);
  for_each_unnamed_file(dev, unnamed_durable);
}

/* A write-back of file system `dev` failed: what any of its files got
 * since their last good sync may be gone, and the worst is modelled: from
 * every one of them. Directory changes stay as unsynced as they were. */
static void everything_lost(dev_t dev) {
  for_each_followed_file(lose_file, &dev);
  for_each_unnamed_file(dev, unnamed_lost);
}

static void lose_unsynced_data(void) {
  pthread_mutex_lock(&model_lock); /* no change lands after the undo; released by death */
  for (struct change* c = changes; c; c = c->next) undo_change(c);
  restore_files();
  drop_stash();
}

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
}

/* A file the open made, or an unnamed one: nothing of it is durable yet,
 * whatever an earlier file of the same inode number left in the model. */
static void note_new_file(int fd) {
  struct tracked_fd* t = tracked(fd);
  if (!t) return;
  pthread_mutex_lock(&model_lock);
  struct written_inode* w = inode_of_fd(fd, t);
  if (w) {
    w->durable = 0;
    w->dirty = 1;
    free_saved(&w->saved, ULONG_MAX);
    drop_snapshot(w);
  }
  pthread_mutex_unlock(&model_lock);
}

static int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
  resolve_all();
  if (!relative(path)) return real_openat(dirfd, path, flags, mode);
  const int unnamed = unnamed_file(flags);
  creating = (flags & O_CREAT) != 0;
  count_call("open", unnamed ? UNNAMED : path, NULL);
  creating = 0;
  if (unnamed && no_tmpfile) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if ((flags & O_CREAT) && injected_failure("create", path, NULL)) return -1;
  if (!(flags & O_CREAT) || !power_loss) {
    int fd = real_openat(dirfd, path, flags, mode);
    note_open(fd, path, flags);
    if (fd >= 0 && (unnamed || ((flags & O_CREAT) && (flags & O_EXCL)))) note_new_file(fd);
    return fd;
  }
  /* Whether the open makes the file is known only around it. */
  pthread_mutex_lock(&model_lock);
  struct stat before;
  const int existed = fstatat(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = real_openat(dirfd, path, flags, mode);
  note_open(fd, path, flags);
  if (fd >= 0 && !existed) {
    const char* leaf;
    int dir = parent_of(dirfd, path, &leaf);
    struct change* c = dir >= 0 ? new_change(CH_CREATE, dir, leaf) : NULL;
    if (c) push_change(c);
    note_new_file(fd);
  }
  pthread_mutex_unlock(&model_lock);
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

int creat(const char* path, mode_t mode) { return do_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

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

/* Every write path: counted, failed as a spec says, and followed by the
 * model. `at` is where the bytes go, -1 for the file's offset. The write
 * itself runs with model_lock held, so that a sync or a power loss sees it
 * whole or not at all. */
#define WRITE_PATH(fd, at, size, call)                                      \
  do {                                                                      \
    resolve_all();                                                          \
    struct tracked_fd* t = tracked(fd);                                     \
    if (!t) return call;                                                    \
    count_call("write", t->name, NULL);                                     \
    if (injected_failure("write", t->name, NULL)) return -1;                \
    pthread_mutex_lock(&model_lock);                                        \
    before_write(fd, t, at, size);                                          \
    ssize_t r_ = call;                                                      \
    pthread_mutex_unlock(&model_lock);                                      \
    return r_;                                                              \
  } while (0)

static void before_write(int fd, const struct tracked_fd* t, off_t at, size_t size) {
  struct written_inode* w = inode_of_fd(fd, t);
  if (!w) return;
  w->dirty = 1;
  ++w->writes;
  if (at < 0) {
    const int flags = real_fcntl(fd, F_GETFL);
    struct stat st;
    at = flags >= 0 && (flags & O_APPEND) && fstat(fd, &st) == 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
  }
  if (at >= 0) save_durable_bytes(fd, w, at, (off_t)size);
}

static size_t iov_size(const struct iovec* iov, int n) {
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += iov[i].iov_len;
  return total;
}

ssize_t write(int fd, const void* data, size_t size) { WRITE_PATH(fd, -1, size, real_write(fd, data, size)); }

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  WRITE_PATH(fd, at, size, real_pwrite(fd, data, size, at));
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) { return pwrite(fd, data, size, at); }

ssize_t writev(int fd, const struct iovec* iov, int n) {
  WRITE_PATH(fd, -1, iov_size(iov, n), real_writev(fd, iov, n));
}

ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t at) {
  WRITE_PATH(fd, at, iov_size(iov, n), real_pwritev(fd, iov, n, at));
}
ssize_t pwritev64(int fd, const struct iovec* iov, int n, off_t at) { return pwritev(fd, iov, n, at); }

ssize_t pwritev2(int fd, const struct iovec* iov, int n, off_t at, int flags) {
  WRITE_PATH(fd, at, iov_size(iov, n), real_pwritev2(fd, iov, n, at, flags));
}
ssize_t pwritev64v2(int fd, const struct iovec* iov, int n, off_t at, int flags) {
  return pwritev2(fd, iov, n, at, flags);
}

ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t size, unsigned flags) {
  WRITE_PATH(out, out_at ? *out_at : -1, size, real_copy_file_range(in, in_at, out, out_at, size, flags));
}

ssize_t sendfile(int out, int in, off_t* in_at, size_t size) {
  WRITE_PATH(out, -1, size, real_sendfile(out, in, in_at, size));
}
ssize_t sendfile64(int out, int in, off_t* in_at, size_t size) { return sendfile(out, in, in_at, size); }

/* Allocations write no byte the tool reads, but take room and may grow the
 * file: failed and counted like writes. */
int fallocate(int fd, int mode, off_t at, off_t size) {
  WRITE_PATH(fd, at, (size_t)size, real_fallocate(fd, mode, at, size));
}
int fallocate64(int fd, int mode, off_t at, off_t size) { return fallocate(fd, mode, at, size); }

int posix_fallocate(int fd, off_t at, off_t size) {
  resolve_all();
  struct tracked_fd* t = tracked(fd);
  if (!t) return real_posix_fallocate(fd, at, size);
  count_call("write", t->name, NULL);
  if (injected_failure("write", t->name, NULL)) return errno;
  pthread_mutex_lock(&model_lock);
  before_write(fd, t, at, (size_t)size);
  int r = real_posix_fallocate(fd, at, size);
  pthread_mutex_unlock(&model_lock);
  return r;
}
int posix_fallocate64(int fd, off_t at, off_t size) { return posix_fallocate(fd, at, size); }

/* A one-off write-back failure: what was written since the last good sync
 * is gone from the disk, the size stays (model_lock held). */
static void lose_written_back(int fd, struct written_inode* w) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  int out = real_openat(AT_FDCWD, "/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char name[32];
  snprintf(name, sizeof name, "%d", fd);
  int f = out < 0 ? -1 : real_openat(out, name, O_WRONLY | O_CLOEXEC);
  if (out >= 0) real_close(out);
  if (f < 0) return;
  restore_durable_data(f, w);
  if (st.st_size > w->durable) real_ftruncate(f, st.st_size);
  real_close(f);
  free_saved(&w->saved, ULONG_MAX);
  w->dirty = st.st_size > w->durable;
}

static int do_sync(int fd, int (*real)(int), const char* op) {
  resolve_all();
  struct tracked_fd* t = tracked(fd);
  if (!t) return real(fd);
  if (slow_sync_ms > 0 && ends_with_nocase(t->name, slow_sync_suffix) &&
      !__atomic_exchange_n(&slow_sync_done, 1, __ATOMIC_SEQ_CST)) {
    const struct timespec pause = {slow_sync_ms / 1000, (slow_sync_ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }
  count_call(op, t->name, NULL);
  struct fail_spec* failure = injected_failure("fsync", t->name, NULL);
  if (failure) {
    if (failure->once) {
      pthread_mutex_lock(&model_lock);
      struct stat st;
      struct written_inode* w = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? inode_of_fd(fd, t) : NULL;
      if (w) lose_written_back(fd, w);
      pthread_mutex_unlock(&model_lock);
    }
    errno = failure->error;
    return -1;
  }
  /* What the sync covers is what was there when it began; writes made on
   * other threads while it runs may not be on the disk. */
  pthread_mutex_lock(&model_lock);
  struct stat st;
  const int ok = fstat(fd, &st) == 0;
  struct written_inode* w = ok && S_ISREG(st.st_mode) ? inode_of_fd(fd, t) : NULL;
  const int dir = ok && S_ISDIR(st.st_mode) ? known_dir_of_fd(fd) : -1;
  unsigned long writes = w ? w->writes : 0;
  unsigned long seq = save_seq;
  pthread_mutex_unlock(&model_lock);
  int r = real(fd);
  if (r == 0 && (w || dir >= 0)) {
    pthread_mutex_lock(&model_lock);
    if (w) {
      w->durable = st.st_size;
      free_saved(&w->saved, seq);
      if (w->writes == writes) {
        w->dirty = 0;
        drop_snapshot(w);
      }
    }
    if (dir >= 0) directory_synced(dir);
    pthread_mutex_unlock(&model_lock);
  }
  return r;
}

int fsync(int fd) { return do_sync(fd, real_fsync, "fsync"); }
int fdatasync(int fd) { return do_sync(fd, real_fdatasync, "fdatasync"); }

/* The whole file system of `fd`: every file and directory the model
 * follows there. Failed as a syncfs spec says; "once", it is a write-back
 * that failed, told to this sync alone. */
int syncfs(int fd) {
  resolve_all();
  struct tracked_fd* t = tracked(fd);
  if (!t) return real_syncfs(fd);
  count_call("syncfs", t->name, NULL);
  struct fail_spec* failure = injected_failure("syncfs", t->name, NULL);
  if (failure) {
    if (failure->once) {
      pthread_mutex_lock(&model_lock);
      everything_lost(t->dev);
      pthread_mutex_unlock(&model_lock);
    }
    errno = failure->error;
    return -1;
  }
  pthread_mutex_lock(&model_lock);
  int r = real_syncfs(fd);
  if (r == 0) everything_durable(t->dev);
  pthread_mutex_unlock(&model_lock);
  return r;
}

/* What kind of file system it is, as OMBRA_FAULT_FS_TYPE says. */
int fstatfs(int fd, struct statfs* out) {
  resolve_all();
  int r = real_fstatfs(fd, out);
  if (r == 0 && fs_type_set) out->f_type = fs_type;
  return r;
}
int fstatfs64(int fd, struct statfs64* out) {
  resolve_all();
  int r = real_fstatfs64(fd, out);
  if (r == 0 && fs_type_set) out->f_type = fs_type;
  return r;
}

static int do_ftruncate(int fd, off_t size) {
  resolve_all();
  struct tracked_fd* t = tracked(fd);
  if (!t) return real_ftruncate(fd, size);
  count_call("ftruncate", t->name, NULL);
  if (injected_failure("ftruncate", t->name, NULL)) return -1;
  struct stat st;
  int shrinks = fstat(fd, &st) == 0 && size < st.st_size;
  pthread_mutex_lock(&model_lock);
  struct written_inode* w = inode_of_fd(fd, t);
  if (w && shrinks) save_durable_bytes(fd, w, size, st.st_size - size);
  if (w && shrinks && power_loss == 2 && !w->snapshot[0]) take_snapshot(fd, w);
  int r = real_ftruncate(fd, size);
  if (r == 0 && shrinks) {
    pthread_mutex_lock(&fail_lock);
    for (int i = 0; i < fail_count; ++i)
      if (ends_with_nocase(t->name, fails[i].suffix)) fails[i].disk_full = 0;
    pthread_mutex_unlock(&fail_lock);
  }
  if (w) {
    w->dirty = 1;
    ++w->writes;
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
  if (injected_failure("close", t->name, NULL)) {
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

/* A rename by either call: failed as told, and followed by the model. */
static int do_rename(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags, int plain) {
  count_call("rename", from, to);
  if (!plain && no_renameat2) {
    errno = EINVAL;
    return -1;
  }
  if (plain && rename_errno) {
    errno = rename_errno;
    return -1;
  }
  if (injected_failure("rename", from, to)) return -1;
  if (!power_loss || !relative(from) || !relative(to))
    return plain ? real_renameat(olddirfd, from, newdirfd, to)
                 : (int)real_syscall(SYS_renameat2, olddirfd, from, newdirfd, to, flags);
  pthread_mutex_lock(&model_lock);
  const char *from_leaf, *to_leaf;
  const int from_dir = parent_of(olddirfd, from, &from_leaf);
  const int to_dir = parent_of(newdirfd, to, &to_leaf);
  struct change* c = from_dir >= 0 && to_dir >= 0 ? new_change(CH_RENAME, to_dir, to_leaf) : NULL;
  if (c) {
    c->from_dir = from_dir;
    snprintf(c->from, sizeof c->from, "%s", from_leaf);
    struct stat st;
    if (fstatat(dirs[to_dir].fd, to_leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) stash_file(c, to_dir, to_leaf);
  }
  int r = plain ? real_renameat(olddirfd, from, newdirfd, to)
                : (int)real_syscall(SYS_renameat2, olddirfd, from, newdirfd, to, flags);
  settle_change(c, r);
  pthread_mutex_unlock(&model_lock);
  return r;
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
  resolve_all();
  return do_rename(olddirfd, from, newdirfd, to, flags, 0);
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
  resolve_all();
  return do_rename(olddirfd, from, newdirfd, to, 0, 1);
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
  if (injected_failure("link", t ? t->name : from, to)) return -1;
  if (link_errno) {
    errno = link_errno;
    return -1;
  }
  pthread_mutex_lock(&model_lock);
  int r = real_linkat(olddirfd, from, newdirfd, to, flags);
  if (r == 0 && power_loss && relative(to)) {
    const char* leaf;
    const int dir = parent_of(newdirfd, to, &leaf);
    struct change* c = dir >= 0 ? new_change(CH_LINK, dir, leaf) : NULL;
    if (c) push_change(c);
  }
  pthread_mutex_unlock(&model_lock);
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
  if (injected_failure("unlink", path, NULL)) return -1;
  if (!power_loss || !relative(path) || (flags & AT_REMOVEDIR)) return real_unlinkat(dirfd, path, flags);
  pthread_mutex_lock(&model_lock);
  const char* leaf;
  const int dir = parent_of(dirfd, path, &leaf);
  struct change* c = dir >= 0 ? new_change(CH_UNLINK, dir, leaf) : NULL;
  if (c) stash_file(c, dir, leaf);
  int r = real_unlinkat(dirfd, path, flags);
  settle_change(c, r);
  pthread_mutex_unlock(&model_lock);
  return r;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int mkdirat(int dirfd, const char* path, mode_t mode) {
  resolve_all();
  if (!relative(path)) return real_mkdirat(dirfd, path, mode);
  count_call("mkdir", path, NULL);
  if (injected_failure("mkdir", path, NULL)) return -1;
  pthread_mutex_lock(&model_lock);
  int r = real_mkdirat(dirfd, path, mode);
  if (r == 0 && power_loss) {
    const char* leaf;
    const int dir = parent_of(dirfd, path, &leaf);
    struct change* c = dir >= 0 ? new_change(CH_MKDIR, dir, leaf) : NULL;
    if (c) push_change(c);
  }
  pthread_mutex_unlock(&model_lock);
  return r;
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

long syscall(long number, ...) {
  resolve_all();
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_renameat2
  if (number == SYS_renameat2)
    return do_rename((int)a[0], (const char*)a[1], (int)a[2], (const char*)a[3], (unsigned)a[4], 0);
#endif
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  resolve_all();
  if (no_threads) return EAGAIN;
  if (threads_allowed >= 0 && __atomic_fetch_add(&threads_asked, 1, __ATOMIC_SEQ_CST) >= threads_allowed) return EAGAIN;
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
