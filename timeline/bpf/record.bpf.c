// The kernel side of `timeline --bpf`: follows the command's processes and
// threads, and copies what each call of the call table takes and gives
// into a ring buffer, without stopping anyone.  It only reads: its maps
// are bounded, and so are its loops.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "events.h"

char LICENSE[] SEC("license") = "GPL";

// Set by the recorder before loading: the inode of its PID namespace, whose
// numbers the trace uses.  The namespace's depth is learnt at the command's
// exec: a /proc mounted inside a namespace shows only its own numbers.
const volatile __u32 ns_inum = 0;
__u32 ns_level = 0;
// The most bytes of a read or write kept, as strace's -s: what the drawing shows.
const volatile __u32 data_max = TL_DATA_MAX;
// The command's pid, in that namespace, until its first call seeds `followed`.
volatile __s32 seed_vtid = 0;

struct follower {
    __s32 vtid;
    __s32 waker; // who woke it, while off the CPU: a followed thread in a call; 0 the kernel
    __u64 off_at; // when it left the CPU, 0 while on it
    __u64 woken_at; // when it was woken since, 0 before
    __s32 waker_nr; // the waker's call
    __u32 preempted; // it left the CPU runnable
};

// The command's threads, by the kernel's global tid.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1 << 17);
    __uint(map_flags, BPF_F_NO_PREALLOC); // made at once, not 128 Ki entries before the command runs
    __type(key, __u32);
    __type(value, struct follower);
} followed SEC(".maps");

// The same threads as bits, by global tid, 64 to a word: the first thing
// each program asks, so that a thread not followed, anywhere on the
// machine, costs an array's load.  Sized to pid_max before loading.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1 << 16);
    __type(key, __u32);
    __type(value, __u64);
} following SEC(".maps");

static __always_inline int is_followed(__u32 tid)
{
    __u32 word = tid >> 6;
    __u64* bits = bpf_map_lookup_elem(&following, &word);
    return bits && (*bits >> (tid & 63)) & 1;
}

static __always_inline struct follower* find(__u32 tid)
{
    return is_followed(tid) ? bpf_map_lookup_elem(&followed, &tid) : 0;
}

static __always_inline long follow(__u32 tid, struct follower* f)
{
    long failed = bpf_map_update_elem(&followed, &tid, f, BPF_ANY);
    __u32 word = tid >> 6;
    __u64* bits = bpf_map_lookup_elem(&following, &word);
    if (!failed && bits)
        __sync_fetch_and_or(bits, 1ULL << (tid & 63));
    return failed;
}

static __always_inline void unfollow(__u32 tid)
{
    __u32 word = tid >> 6;
    __u64* bits = bpf_map_lookup_elem(&following, &word);
    if (bits)
        __sync_fetch_and_and(bits, ~(1ULL << (tid & 63)));
    bpf_map_delete_elem(&followed, &tid);
}

// Threads that have ended, by global tid, while they still run their
// exit: an end wakes its parent, or a joiner.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 4096);
    __type(key, __u32);
    __type(value, __s32);
} ending SEC(".maps");

struct open_call {
    __u64 args[6];
    __s64 result; // at the exit
    __s32 nr;
    __u32 at_exit;
    // Bytes to send that the entry could not read, their page not yet in
    // memory: the kernel's own copy brings it in, and the exit reads them.
    __u32 again;
    __u32 open; // between the entry and the exit
};

// Each thread's call between its enter and its exit, kept by the thread's
// task: found at once, and made once for the thread, not at every call.
// A thread whose exec takes its leader's pid keeps its task, and its call.
struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, struct open_call);
} open_calls SEC(".maps");

static __always_inline struct open_call* open_call(__u64 flags)
{
    return bpf_task_storage_get(&open_calls, bpf_get_current_task_btf(), 0, flags);
}

// The thread's call, entered, kept for its exit.
static __always_inline void keep_open(const struct open_call* entered)
{
    struct open_call* o = open_call(BPF_LOCAL_STORAGE_GET_F_CREATE);
    if (o) {
        *o = *entered;
        o->open = 1;
    }
}

// What each call number captures; a number not traced has `traced` 0.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, TL_CALLS);
    __type(key, __u32);
    __type(value, struct tl_call);
} calls SEC(".maps");

// The recorder sizes it.
struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
} events SEC(".maps");

// Records dropped for want of room, and when the first was: [0] the count, [1] the time.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 2);
    __type(key, __u32);
    __type(value, __u64);
} dropped SEC(".maps");

// A record is built here, then copied to the ring at its own size: one
// reserved at the largest size would leave the ring mostly empty.
#define SCRATCH 32768 // the most a per-CPU value holds
#define AT(x) ((x) & (SCRATCH - 1))
struct scratch {
    __u8 bytes[SCRATCH];
};
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct scratch);
} scratches SEC(".maps");

// A path's names, walked up, before they are written down from the root.
struct walk {
    const unsigned char* names[TL_PATH_DEPTH];
};
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct walk);
} walks SEC(".maps");

#define PIPEFS_MAGIC 0x50495045
#define SOCKFS_MAGIC 0x534F434B
#define ANON_INODE_FS_MAGIC 0x09041934
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFIFO 0010000
#define AT_FDCWD -100

static __always_inline void drop(void)
{
    __u32 count = 0, when = 1;
    __u64* n = bpf_map_lookup_elem(&dropped, &count);
    __u64* t = bpf_map_lookup_elem(&dropped, &when);
    if (!n || !t)
        return;
    if (__sync_fetch_and_add(n, 1) == 0)
        *t = bpf_ktime_get_ns();
}

// The number that timeline's namespace gives a task.
static __always_inline __s32 vnr(struct task_struct* task)
{
    struct pid* pid = BPF_CORE_READ(task, thread_pid);
    if (!pid || BPF_CORE_READ(pid, level) < ns_level)
        return 0;
    struct upid up = {};
    bpf_core_read(&up, sizeof(up), &pid->numbers[ns_level & 31]);
    return up.nr;
}

static __always_inline struct scratch* scratch(void)
{
    __u32 zero = 0;
    return bpf_map_lookup_elem(&scratches, &zero);
}

static __always_inline void send(struct scratch* s, __u32 size)
{
    size = (size + 7) & ~7U;
    if (size > SCRATCH)
        return;
    struct tl_head* h = (struct tl_head*)s->bytes;
    h->size = size;
    // No wake-up: the recorder reads the ring every moment, and a wake-up
    // at every call would cost the command more than the copy.
    if (bpf_ringbuf_output(&events, s->bytes, size, BPF_RB_NO_WAKEUP) != 0)
        drop();
}

static __always_inline void head(struct scratch* s, __u32 kind, __s32 tid, __s32 nr)
{
    struct tl_head* h = (struct tl_head*)s->bytes;
    h->kind = kind;
    h->time = bpf_ktime_get_ns();
    h->tid = tid;
    h->nr = nr;
    h->pieces = 0;
    h->spare = 0;
}

// Starts a piece at `off`; the offset of its bytes.
static __always_inline __u32 piece(struct scratch* s, __u32 off, __u16 what, __u16 arg, __u32 len)
{
    if (off > TL_EVENT_MAX)
        return 0;
    struct tl_piece* p = (struct tl_piece*)&s->bytes[AT(off)];
    if ((void*)(p + 1) > (void*)(s->bytes + SCRATCH))
        return 0;
    p->what = what;
    p->arg = arg;
    p->len = len;
    ((struct tl_head*)s->bytes)->pieces++;
    return off + sizeof(*p);
}

static __always_inline __u32 end_piece(struct scratch* s, __u32 at, __u32 len)
{
    struct tl_piece* p = (struct tl_piece*)&s->bytes[AT(at - sizeof(struct tl_piece))];
    if ((void*)(p + 1) > (void*)(s->bytes + SCRATCH))
        return at;
    p->len = len;
    return (at + len + 7) & ~7U;
}

// Up to `len` bytes of user memory; the offset past them.
// Global, as the other readers of memory: each verified once, not at each place that calls it.
// `kind`: the piece's what, and its argument above it (five arguments at most).
__noinline __u32 user_bytes(struct scratch* s, __u32 off, __u32 kind, __u64 from, __u64 len)
{
    if (!s)
        return off;
    const __u16 what = (__u16)kind;
    const __u16 arg = (__u16)(kind >> 16);
    if (len > data_max)
        len = data_max;
    __u32 at = piece(s, off, what, arg, 0);
    if (at == 0 || at > TL_EVENT_MAX)
        return off;
    __u32 n = len & (TL_DATA_MAX * 2 - 1);
    if (n > TL_DATA_MAX)
        n = TL_DATA_MAX;
    if (bpf_probe_read_user(&s->bytes[AT(at)], n, (const void*)from) != 0)
        n = 0;
    return end_piece(s, at, n);
}

__noinline __u32 user_string(struct scratch* s, __u32 off, __u16 arg, __u64 from)
{
    if (!s)
        return off;
    __u32 at = piece(s, off, TL_STR, arg, 0);
    if (at == 0 || at > TL_EVENT_MAX)
        return off;
    long n = bpf_probe_read_user_str(&s->bytes[AT(at)], TL_DATA_MAX, (const char*)from);
    return end_piece(s, at, n > 0 ? (__u32)n - 1 : 0);
}

// The thread's table of descriptors, walked with plain loads, which the
// verifier allows from the thread's own task: a helper's read of each
// link cost more than the rest of a call's entry.
static __always_inline struct file* fd_file(int fd)
{
    struct task_struct* task = bpf_get_current_task_btf();
    struct files_struct* files = task->files;
    if (!files)
        return 0;
    struct fdtable* fdt = files->fdt;
    if (!fdt || fd < 0 || (unsigned)fd >= fdt->max_fds)
        return 0;
    struct file** fds = fdt->fd;
    struct file* f = 0;
    bpf_probe_read_kernel(&f, sizeof(f), &fds[fd]);
    return f;
}

// A file's path, from its dentry up through the mounts, written from the root.
// The walks are bpf_loop's callbacks: the verifier reads each once, not
// once for every step a path might take.
struct climb {
    struct walk* w;
    struct dentry* d;
    struct vfsmount* vm;
    struct mount* m;
    __u32 n;
};

static long climb_step(__u32 i, struct climb* c)
{
    // Each field read into a local first: the reads of the kernel's structs
    // are relocated, the walk's own fields are not.
    struct dentry* d = c->d;
    struct vfsmount* vm = c->vm;
    struct mount* m = c->m;
    struct dentry* parent = BPF_CORE_READ(d, d_parent);
    if (d == BPF_CORE_READ(vm, mnt_root)) {
        struct mount* up = BPF_CORE_READ(m, mnt_parent);
        if (up == m)
            return 1;
        c->d = BPF_CORE_READ(m, mnt_mountpoint);
        c->m = up;
        c->vm = &up->mnt;
        return 0;
    }
    const __u32 n = c->n;
    if (d == parent || n >= TL_PATH_DEPTH)
        return 1;
    c->w->names[n & (TL_PATH_DEPTH - 1)] = BPF_CORE_READ(d, d_name.name);
    c->n = n + 1;
    c->d = parent;
    return 0;
}

struct spell {
    struct scratch* s;
    struct walk* w;
    __u32 at;
    __u32 n;
    __u32 len;
};

static long spell_step(__u32 i, struct spell* p)
{
    if (p->len > 1024)
        return 1;
    __u32 o = AT(p->at + p->len);
    if (o >= SCRATCH - 256)
        return 1;
    p->s->bytes[o] = '/';
    long got = bpf_probe_read_kernel_str(
        &p->s->bytes[AT(o + 1)], 255, p->w->names[(p->n - 1 - i) & (TL_PATH_DEPTH - 1)]);
    if (got <= 1)
        return 1;
    p->len += (__u32)got; // its '/' and its name, without the NUL
    return 0;
}

// Global functions, each verified once, not at every place that calls it.
// The path of a mount's dentry: a file's, or the working folder's.
__noinline int path_at(struct scratch* s, __u32 at, __u64 mount, __u64 dentry)
{
    if (!s || at > TL_EVENT_MAX + sizeof(struct tl_fd) + 8)
        return 0;
    __u32 zero = 0;
    struct walk* w = bpf_map_lookup_elem(&walks, &zero);
    if (!w)
        return 0;
    struct vfsmount* vm = (struct vfsmount*)mount;
    struct climb c = {w, (struct dentry*)dentry, vm, container_of(vm, struct mount, mnt), 0};
    bpf_loop(TL_PATH_DEPTH * 2, climb_step, &c, 0);
    if (c.n == 0) {
        s->bytes[AT(at)] = '/';
        return 1;
    }
    struct spell p = {s, w, at, c.n, 0};
    bpf_loop(c.n, spell_step, &p, 0);
    return p.len;
}

// Each open file's description, by the file, as describe_fd last made
// it: a thread that reads one file a thousand times describes it once.
// The file's dentry and inode, kept beside it, tell a file freed and
// another made at its address.  A socket is described each time: its
// addresses change as it binds and connects.
#define PATH_KEPT 512
struct kept {
    __u64 dentry;
    __u64 inode;
    struct tl_fd d;
    char name[PATH_KEPT];
};
struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 1024);
    __type(key, __u64);
    __type(value, struct kept);
} descriptions SEC(".maps");
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct kept);
} kept_scratch SEC(".maps");

// The description kept for `f`, written at `at` with its name; 0 if none is kept.
static __always_inline __u32 kept_description(
    struct scratch* s, __u32 at, int fd, __u64 f, __u64 dentry, __u64 inode)
{
    struct kept* kept = bpf_map_lookup_elem(&descriptions, &f);
    if (!kept || kept->dentry != dentry || kept->inode != inode)
        return 0;
    struct tl_fd* d = (struct tl_fd*)&s->bytes[AT(at)];
    if ((void*)(d + 1) > (void*)(s->bytes + SCRATCH))
        return 0;
    __builtin_memcpy(d, &kept->d, sizeof(*d));
    d->fd = fd;
    __u64 len = d->name_len;
    barrier_var(len); // the mask below is the verifier's bound, which the compiler would drop
    len &= PATH_KEPT - 1;
    __u32 name = at + sizeof(*d);
    if (name + PATH_KEPT > SCRATCH || bpf_probe_read_kernel(&s->bytes[AT(name)], len, kept->name) != 0)
        return 0;
    return end_piece(s, at, sizeof(*d) + (__u32)len);
}

static __always_inline void keep_description(struct scratch* s, __u32 at, __u64 f, __u64 dentry, __u64 inode)
{
    __u32 zero = 0;
    struct kept* fresh = bpf_map_lookup_elem(&kept_scratch, &zero);
    struct tl_fd* d = (struct tl_fd*)&s->bytes[AT(at)];
    if (!fresh || (void*)(d + 1) > (void*)(s->bytes + SCRATCH) || d->kind == TL_FD_SOCKET ||
        d->name_len >= PATH_KEPT || at + sizeof(*d) + PATH_KEPT > SCRATCH)
        return;
    fresh->dentry = dentry;
    fresh->inode = inode;
    __builtin_memcpy(&fresh->d, d, sizeof(*d));
    __u64 n = d->name_len;
    barrier_var(n);
    n &= PATH_KEPT - 1;
    if (bpf_probe_read_kernel(fresh->name, n, &s->bytes[AT(at + sizeof(*d))]) == 0)
        bpf_map_update_elem(&descriptions, &f, fresh, BPF_ANY);
}

// A descriptor as -yy shows it: what the file is, and a path's name.
__noinline int describe_fd(struct scratch* s, __u32 off, __u32 arg, int fd)
{
    if (!s)
        return off;
    __u32 at = piece(s, off, TL_FD, arg, sizeof(struct tl_fd));
    if (at == 0 || at + sizeof(struct tl_fd) + 1400 > SCRATCH)
        return off;
    struct tl_fd* d = (struct tl_fd*)&s->bytes[AT(at)];
    if ((void*)(d + 1) > (void*)(s->bytes + SCRATCH))
        return off;
    struct file* f = fd_file(fd);
    if (!f) {
        __builtin_memset(d, 0, sizeof(*d));
        d->fd = fd;
        // An *at call's AT_FDCWD, which -yy shows as the working folder.
        if (fd == AT_FDCWD) {
            struct path pwd = {};
            if (BPF_CORE_READ_INTO(&pwd, bpf_get_current_task_btf(), fs, pwd) == 0 && pwd.mnt) {
                d->kind = TL_FD_PATH;
                d->name_len = (__u16)path_at(s, at + sizeof(*d), (__u64)pwd.mnt, (__u64)pwd.dentry);
            }
        }
        return end_piece(s, at, sizeof(*d) + d->name_len);
    }
    const __u64 dentry = (__u64)BPF_CORE_READ(f, f_path.dentry);
    struct inode* inode = BPF_CORE_READ(f, f_inode);
    const __u32 known = kept_description(s, at, fd, (__u64)f, dentry, (__u64)inode);
    if (known)
        return known;
    __builtin_memset(d, 0, sizeof(*d));
    d->fd = fd;
    d->ino = BPF_CORE_READ(inode, i_ino);
    d->mode = BPF_CORE_READ(inode, i_mode);
    d->rdev = BPF_CORE_READ(inode, i_rdev);
    unsigned long magic = BPF_CORE_READ(inode, i_sb, s_magic);
    __u32 name = at + sizeof(*d);
    if (magic == PIPEFS_MAGIC) {
        d->kind = TL_FD_PIPE;
    } else if (magic == SOCKFS_MAGIC || (d->mode & S_IFMT) == S_IFSOCK) {
        d->kind = TL_FD_SOCKET;
        struct socket* sock = BPF_CORE_READ(f, private_data);
        struct sock* sk = BPF_CORE_READ(sock, sk);
        d->type = BPF_CORE_READ(sock, type);
        d->family = BPF_CORE_READ(sk, __sk_common.skc_family);
        d->protocol = BPF_CORE_READ(sk, sk_protocol);
        if (d->family == 1) { // AF_UNIX
            struct sock* peer = BPF_CORE_READ((struct unix_sock*)sk, peer);
            if (peer) {
                struct socket* other = BPF_CORE_READ(peer, sk_socket);
                if (other) {
                    struct socket_alloc* sa = container_of(other, struct socket_alloc, socket);
                    d->peer = BPF_CORE_READ(sa, vfs_inode.i_ino);
                }
            }
        } else if (d->family == 2) { // AF_INET
            __u32 local = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
            __u32 remote = BPF_CORE_READ(sk, __sk_common.skc_daddr);
            __builtin_memcpy(d->local, &local, 4);
            __builtin_memcpy(d->remote, &remote, 4);
        } else if (d->family == 10) { // AF_INET6
            BPF_CORE_READ_INTO(&d->local, sk, __sk_common.skc_v6_rcv_saddr);
            BPF_CORE_READ_INTO(&d->remote, sk, __sk_common.skc_v6_daddr);
        }
        d->local_port = BPF_CORE_READ(sk, __sk_common.skc_num);
        d->remote_port = __builtin_bswap16(BPF_CORE_READ(sk, __sk_common.skc_dport));
    } else if (magic == ANON_INODE_FS_MAGIC) {
        d->kind = TL_FD_ANON;
        const unsigned char* n = BPF_CORE_READ(f, f_path.dentry, d_name.name);
        long got = bpf_probe_read_kernel_str(&s->bytes[AT(name)], 255, n);
        d->name_len = got > 1 ? (__u16)(got - 1) : 0;
    } else {
        d->kind = TL_FD_PATH;
        d->name_len = (__u16)path_at(s, name, (__u64)BPF_CORE_READ(f, f_path.mnt), dentry);
    }
    keep_description(s, at, (__u64)f, dentry, (__u64)inode);
    return end_piece(s, at, sizeof(*d) + d->name_len);
}

static __always_inline __u64 arg_of(const __u64* args, __u16 i) { return i < 6 ? args[i] : 0; }

// The first iovec of an array: its length, then its bytes, at most `most`.
static __always_inline __u32 first_iov(
    struct scratch* s, __u32 off, __u16 arg, const struct iovec* iov, __s64 most)
{
    struct iovec first = {};
    if (!iov || bpf_probe_read_user(&first, sizeof(first), iov) != 0)
        return off;
    __u64 len = first.iov_len;
    if (most >= 0 && (__u64)most < len)
        len = (__u64)most;
    __u32 at = piece(s, off, TL_IOV, arg, 8);
    if (at == 0 || at > TL_EVENT_MAX)
        return off;
    __u64* total = (__u64*)&s->bytes[AT(at)];
    if ((void*)(total + 1) > (void*)(s->bytes + SCRATCH))
        return off;
    *total = first.iov_len;
    if (len > data_max)
        len = data_max;
    __u32 n = len & (TL_DATA_MAX * 2 - 1);
    if (n > TL_DATA_MAX)
        n = TL_DATA_MAX;
    if (bpf_probe_read_user(&s->bytes[AT(at + 8)], n, first.iov_base) != 0)
        n = 0;
    return end_piece(s, at, 8 + n);
}

// What one entry of a call's table captures.
__noinline int capture(struct scratch* s, __u32 off, __u32 take, struct open_call* call)
{
    if (!s || !call)
        return off;
    const __u64* args = call->args;
    const __s64 result = call->result;
    const __u32 at_exit = call->at_exit;
    struct tl_take c = {(__u8)take, (__u8)(take >> 8), (__u16)(take >> 16)};
    const __u64 a = arg_of(args, c.arg);
    switch (c.what) {
    case TL_FD:
        return describe_fd(s, off, c.arg, (int)a);
    case TL_FD_RESULT:
        return result >= 0 ? describe_fd(s, off, 7, (int)result) : off;
    case TL_STR:
        return user_string(s, off, c.arg, a);
    case TL_BUF: {
        __s64 len = c.len == TL_LEN_RESULT ? result : (__s64)arg_of(args, c.len);
        if (len <= 0)
            return off;
        __u32 next = user_bytes(s, off, TL_BUF | (__u32)c.arg << 16, a, (__u64)len);
        if (!at_exit && next == off + sizeof(struct tl_piece))
            call->again = 1;
        return next;
    }
    case TL_STRUCT:
        return a ? user_bytes(s, off, TL_STRUCT | (__u32)c.arg << 16, a, c.len) : off;
    case TL_IOV:
    case TL_MSG: {
        const struct iovec* iov = (const struct iovec*)a;
        if (c.what == TL_MSG) {
            struct user_msghdr msg = {};
            if (!a || bpf_probe_read_user(&msg, sizeof(msg), (const void*)a) != 0)
                return off;
            iov = msg.msg_iov;
        }
        __u32 next = first_iov(s, off, c.arg, iov, at_exit ? result : -1);
        if (!at_exit && next == off + sizeof(struct tl_piece) + 8)
            call->again = 1;
        return next;
    }
    case TL_ARGV: {
        const char* const* argv = (const char* const*)a;
        int i = 0;
        for (; i < TL_ARGV_MAX && off < TL_EVENT_MAX - TL_DATA_MAX; i++) {
            const char* word = 0;
            if (bpf_probe_read_user(&word, sizeof(word), &argv[i]) != 0 || !word)
                return off;
            off = user_string(s, off, c.arg, (__u64)word);
        }
        // More words than were kept: an empty piece says so, as strace's "...".
        const char* more = 0;
        if (i <= TL_ARGV_MAX && bpf_probe_read_user(&more, sizeof(more), &argv[i]) == 0 && more) {
            __u32 marked = piece(s, off, TL_ARGV, c.arg, 0);
            if (marked)
                off = marked;
        }
        return off;
    }
    case TL_POLLFD: {
        __u64 count = arg_of(args, c.len);
        if (count > TL_FDS_MAX)
            count = TL_FDS_MAX;
        struct pollfd fds[TL_FDS_MAX] = {};
        if (!a || bpf_probe_read_user(fds, (count & 15) * sizeof(fds[0]) & 127, (const void*)a) != 0)
            return off;
        off = user_bytes(s, off, TL_STRUCT | (__u32)c.arg << 16, a, count * sizeof(fds[0]));
        for (int i = 0; i < TL_FDS_MAX; i++)
            if ((__u64)i < count)
                off = describe_fd(s, off, c.arg, fds[i].fd);
        return off;
    }
    case TL_FDSET: {
        __u64 nfds = arg_of(args, c.len);
        if (!a || nfds == 0)
            return off;
        __u64 set[2] = {};
        if (bpf_probe_read_user(set, sizeof(set), (const void*)a) != 0)
            return off;
        off = user_bytes(s, off, TL_STRUCT | (__u32)c.arg << 16, a, (nfds > 128 ? 128 : nfds + 7) / 8);
        int described = 0;
        for (int fd = 0; fd < 128; fd++) {
            if ((__u64)fd >= nfds || described >= TL_FDS_MAX)
                break;
            if (set[fd / 64] & (1ULL << (fd % 64))) {
                off = describe_fd(s, off, c.arg, fd);
                described++;
            }
        }
        return off;
    }
    default:
        return off;
    }
}

static __always_inline __u32 packed(struct tl_take c)
{
    return c.what | (__u32)c.arg << 8 | (__u32)c.len << 16;
}

// The thread's entry in `followed`, seeding it from the command's exec:
// the calls of timeline's child before it are timeline's own.
static __always_inline struct follower* follower(__u32 tid, __u32 nr)
{
    struct follower* f = find(tid);
    if (f || seed_vtid == 0 || (nr != 59 && nr != 322)) // execve, execveat
        return f;
    // The command is timeline's child, so its deepest namespace is timeline's.
    struct pid* pid = BPF_CORE_READ((struct task_struct*)bpf_get_current_task(), thread_pid);
    if (!pid)
        return 0;
    __u32 level = BPF_CORE_READ(pid, level) & 31;
    struct upid up = {};
    bpf_core_read(&up, sizeof(up), &pid->numbers[level]);
    if (up.nr != seed_vtid || BPF_CORE_READ(up.ns, ns.inum) != ns_inum)
        return 0;
    __s32 v = up.nr;
    ns_level = level;
    struct follower seeded = {v};
    follow(tid, &seeded);
    seed_vtid = 0;
    return find(tid);
}

// Bytes to send may lie in a page not yet in memory: a program's strings,
// written to /dev/null, which never copies them.  The entry's reads cannot
// fault, so this program, loaded as one that may sleep, touches the pages
// first, as strace's own reads of them would.
static __always_inline void touch(const char* at, __u64 len)
{
    char byte;
    if (!at || len == 0)
        return;
    if (len > TL_DATA_MAX)
        len = TL_DATA_MAX;
    bpf_copy_from_user(&byte, 1, at);
    bpf_copy_from_user(&byte, 1, at + len - 1);
}

// A call's six arguments, as the registers hold them.
// The calling thread's registers, which the verifier lets a program load
// directly: a helper's read of each cost more than the rest of the entry.
static __always_inline void read_args(__u64* args)
{
    struct pt_regs* regs = (struct pt_regs*)bpf_task_pt_regs(bpf_get_current_task_btf());
    args[0] = regs->di;
    args[1] = regs->si;
    args[2] = regs->dx;
    args[3] = regs->r10;
    args[4] = regs->r8;
    args[5] = regs->r9;
}

SEC("raw_tp/sys_enter")
int fault_in(struct bpf_raw_tracepoint_args* ctx)
{
    __u32 tid = (__u32)bpf_get_current_pid_tgid();
    if (!is_followed(tid))
        return 0;
    __u32 nr = (__u32)ctx->args[1];
    struct tl_call* call = bpf_map_lookup_elem(&calls, &nr);
    if (!call || !call->touches)
        return 0;
    __u64 args[6];
    read_args(args);
    // What the entry reads from the caller: the bytes it sends, the
    // program's name and words that an exec takes.
    for (int i = 0; i < TL_CAPTURES; i++) {
        struct tl_take t = call->enter[i];
        const char* at = (const char*)arg_of(args, t.arg);
        if (t.what == TL_BUF) {
            touch(at, arg_of(args, t.len));
        } else if (t.what == TL_STR) {
            touch(at, 1);
        } else if (t.what == TL_ARGV) {
            for (int w = 0; w < TL_ARGV_MAX; w++) {
                const char* word = 0;
                if (bpf_copy_from_user(&word, sizeof(word), (const char* const*)at + w) != 0 || !word)
                    break;
                touch(word, 1);
            }
        } else if (t.what == TL_IOV || t.what == TL_MSG) {
            const struct iovec* iov = (const struct iovec*)at;
            struct user_msghdr msg = {};
            if (t.what == TL_MSG) {
                if (bpf_copy_from_user(&msg, sizeof(msg), at) != 0)
                    continue;
                iov = msg.msg_iov;
            }
            struct iovec first = {};
            if (bpf_copy_from_user(&first, sizeof(first), iov) == 0)
                touch(first.iov_base, first.iov_len);
        }
    }
    return 0;
}

// What the entry or the exit hands to `captures`, which reads what the
// call's table entry asks of each: one program that the verifier reads
// once, where a copy in each would be read twice.
struct handoff {
    struct open_call open;
    __u32 off; // where the captures begin in the scratch's record
    __u32 spare;
};
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct handoff);
} handoffs SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PROG_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u32);
} then SEC(".maps");

static __always_inline struct handoff* handoff(void)
{
    __u32 zero = 0;
    return bpf_map_lookup_elem(&handoffs, &zero);
}

SEC("raw_tp/sys_enter")
int on_enter(struct bpf_raw_tracepoint_args* ctx)
{
    __u32 tid = (__u32)bpf_get_current_pid_tgid();
    __u32 nr = (__u32)ctx->args[1];
    struct follower* who = follower(tid, nr);
    if (!who)
        return 0;
    __s32 vtid = who->vtid;
    struct tl_call* call = bpf_map_lookup_elem(&calls, &nr);
    if (!call || !call->traced)
        return 0;
    struct handoff* h = handoff();
    struct scratch* s = scratch();
    if (!h || !s)
        return 0;
    struct pt_regs* regs = (struct pt_regs*)ctx->args[0];
    __builtin_memset(&h->open, 0, sizeof(h->open));
    h->open.nr = (__s32)nr;
    read_args(h->open.args);
    // rt_sigreturn takes none: in its place, where the signal's frame keeps
    // the mask it restores.  Its return address popped, the stack points at
    // the ucontext, whose flags, link, stack and mcontext come first.
    if (nr == 15)
        h->open.args[0] = BPF_CORE_READ(regs, sp) + 8 + 8 + 24 + 256;
    head(s, TL_ENTER, vtid, (__s32)nr);
    __builtin_memcpy(&s->bytes[sizeof(struct tl_head)], h->open.args, sizeof(h->open.args));
    h->off = sizeof(struct tl_head) + sizeof(h->open.args);
    if (call->takes & TL_TAKES_AT_ENTRY)
        bpf_tail_call(ctx, &then, 0);
    // A call that captures nothing here, as a futex: its record goes at once.
    send(s, h->off);
    keep_open(&h->open);
    return 0;
}

SEC("raw_tp/sys_exit")
int on_return(struct bpf_raw_tracepoint_args* ctx)
{
    __u32 tid = (__u32)bpf_get_current_pid_tgid();
    struct follower* who = find(tid);
    if (!who)
        return 0;
    __s32 vtid = who->vtid;
    struct open_call* o = open_call(0);
    if (!o || !o->open)
        return 0;
    struct scratch* s = scratch();
    if (!s)
        return 0;
    o->open = 0;
    // A thread that SIGKILL ends leaves its call without returning to its
    // code: strace, which never sees that exit, shows the call cut short.
    if (bpf_get_current_task_btf()->pending.signal.sig[0] & (1UL << (9 - 1)))
        return 0;
    __u32 nr = (__u32)o->nr;
    __s64 result = (__s64)ctx->args[1];
    head(s, TL_EXIT, vtid, (__s32)nr);
    __builtin_memcpy(&s->bytes[sizeof(struct tl_head)], &result, sizeof(result));
    const __u32 off = sizeof(struct tl_head) + sizeof(result);
    struct tl_call* call = bpf_map_lookup_elem(&calls, &nr);
    struct handoff* h = handoff();
    if (call && h && ((call->takes & TL_TAKES_AT_EXIT) || o->again)) {
        h->open = *o;
        h->open.result = result;
        h->open.at_exit = 1;
        h->off = off;
        bpf_tail_call(ctx, &then, 0);
    }
    // Nothing to capture at this end: its record goes at once.
    send(s, off);
    return 0;
}

// The captures of either end, then the record sent; an entry's call kept
// for its exit.
SEC("raw_tp")
int captures(struct bpf_raw_tracepoint_args* ctx)
{
    struct handoff* h = handoff();
    struct scratch* s = scratch();
    if (!h || !s)
        return 0;
    __u32 nr = (__u32)h->open.nr;
    struct tl_call* call = bpf_map_lookup_elem(&calls, &nr);
    if (!call)
        return 0;
    __u32 off = h->off;
    if (!h->open.at_exit) {
        for (int i = 0; i < TL_CAPTURES; i++)
            off = capture(s, off, packed(call->enter[i]), &h->open);
        send(s, off);
        keep_open(&h->open);
        return 0;
    }
    for (int i = 0; i < TL_CAPTURES; i++)
        off = capture(s, off, packed(call->exit[i]), &h->open);
    if (h->open.again)
        for (int i = 0; i < TL_CAPTURES; i++) {
            __u8 what = call->enter[i].what;
            if (what == TL_BUF || what == TL_IOV || what == TL_MSG)
                off = capture(s, off, packed(call->enter[i]), &h->open);
        }
    send(s, off);
    return 0;
}

SEC("raw_tp/sched_process_fork")
int on_fork(struct bpf_raw_tracepoint_args* ctx)
{
    struct task_struct* parent = (struct task_struct*)ctx->args[0];
    struct task_struct* child = (struct task_struct*)ctx->args[1];
    __u32 ptid = BPF_CORE_READ(parent, pid);
    if (!find(ptid))
        return 0;
    __u32 ctid = BPF_CORE_READ(child, pid);
    struct follower f = {vnr(child)};
    if (follow(ctid, &f) != 0)
        drop(); // a thread that the trace would not show
    // The clone returns the child as the parent's own PID namespace numbers
    // it: the child's pid as the trace knows it is told here.
    struct follower* p = find(ptid);
    struct scratch* s = scratch();
    if (!p || !s)
        return 0;
    head(s, TL_FORK, p->vtid, 0);
    *(__s32*)&s->bytes[sizeof(struct tl_head)] = f.vtid;
    send(s, sizeof(struct tl_head) + 8);
    return 0;
}

static __always_inline void signal_record(__s32 vtid, int sig, struct kernel_siginfo* info, __s32 handler)
{
    struct scratch* s = scratch();
    if (!s)
        return;
    head(s, TL_SIGNAL, vtid, 0);
    struct tl_signal* g = (struct tl_signal*)&s->bytes[sizeof(struct tl_head)];
    __builtin_memset(g, 0, sizeof(*g));
    g->signo = sig;
    g->handler = handler;
    if ((unsigned long)info <= 1) {
        // SEND_SIG_NOINFO, from a process; SEND_SIG_PRIV, from the kernel.
        g->code = (unsigned long)info == 0 ? 0 : 0x80;
        g->pid = (unsigned long)info == 0 ? vnr((struct task_struct*)bpf_get_current_task()) : 0;
    } else {
        g->code = BPF_CORE_READ(info, si_code);
        g->pid = BPF_CORE_READ(info, _sifields._kill._pid);
        g->uid = BPF_CORE_READ(info, _sifields._kill._uid);
        g->status = BPF_CORE_READ(info, _sifields._sigchld._status);
    }
    send(s, sizeof(struct tl_head) + sizeof(*g));
}

SEC("raw_tp/signal_deliver")
int on_deliver(struct bpf_raw_tracepoint_args* ctx)
{
    __u32 tid = (__u32)bpf_get_current_pid_tgid();
    struct follower* who = find(tid);
    if (!who)
        return 0;
    struct k_sigaction* ka = (struct k_sigaction*)ctx->args[2];
    unsigned long handler = (unsigned long)BPF_CORE_READ(ka, sa.sa_handler);
    signal_record(
        who->vtid, (int)ctx->args[0], (struct kernel_siginfo*)ctx->args[1], handler > 1 ? 2 : (__s32)handler);
    return 0;
}

// Two signals that are never delivered, which strace still shows, as
// ptrace sees every signal: one that the kernel drops at once, being
// ignored, and one whose default ends its process at once, unless traced.
SEC("raw_tp/signal_generate")
int on_generate(struct bpf_raw_tracepoint_args* ctx)
{
    int result = (int)ctx->args[4];
    if (result != 0 && result != 1) // TRACE_SIGNAL_DELIVERED, TRACE_SIGNAL_IGNORED
        return 0;
    int sig = (int)ctx->args[0];
    struct task_struct* task = (struct task_struct*)ctx->args[2];
    __u32 tid = BPF_CORE_READ(task, pid);
    struct follower* who = find(tid);
    if (!who || sig < 1 || sig > 64)
        return 0;
    if (result == 0) {
        struct sighand_struct* hand = BPF_CORE_READ(task, sighand);
        if (!hand)
            return 0;
        char* first = (char*)__builtin_preserve_access_index(&hand->action[0]);
        struct k_sigaction* ka =
            (struct k_sigaction*)(first + ((sig - 1) & 63) * bpf_core_type_size(struct k_sigaction));
        if (BPF_CORE_READ(ka, sa.sa_handler) != 0)
            return 0;
    }
    signal_record(who->vtid, sig, (struct kernel_siginfo*)ctx->args[1], result == 1 ? -1 : -2);
    return 0;
}

SEC("raw_tp/sched_process_exit")
int on_task_exit(struct bpf_raw_tracepoint_args* ctx)
{
    struct task_struct* task = (struct task_struct*)ctx->args[0];
    __u32 tid = BPF_CORE_READ(task, pid);
    struct follower* who = find(tid);
    if (!who)
        return 0;
    struct scratch* s = scratch();
    if (!s)
        return 0;
    head(s, TL_END, who->vtid, 0);
    struct tl_end* e = (struct tl_end*)&s->bytes[sizeof(struct tl_head)];
    e->code = BPF_CORE_READ(task, exit_code);
    e->superseded_by = 0;
    // A leader ended by a thread's exec: that thread takes its pid.
    struct task_struct* exec = BPF_CORE_READ(task, signal, group_exec_task);
    if (exec && exec != task && BPF_CORE_READ(task, group_leader) == task)
        e->superseded_by = vnr(exec);
    send(s, sizeof(struct tl_head) + sizeof(*e));
    __s32 vtid = who->vtid;
    bpf_map_update_elem(&ending, &tid, &vtid, BPF_ANY);
    struct open_call* o = open_call(0);
    if (o)
        o->open = 0;
    unfollow(tid);
    return 0;
}

// A thread that execs takes its leader's pid: its entries follow it.
SEC("raw_tp/sched_process_exec")
int on_exec(struct bpf_raw_tracepoint_args* ctx)
{
    struct task_struct* task = (struct task_struct*)ctx->args[0];
    __u32 old = (__u32)ctx->args[1];
    __u32 now = BPF_CORE_READ(task, pid);
    if (old == now)
        return 0;
    struct follower* who = find(old);
    if (!who)
        return 0;
    __s32 former = who->vtid;
    struct follower f = {vnr(task)};
    follow(now, &f);
    unfollow(old);
    struct scratch* s = scratch();
    if (!s)
        return 0;
    head(s, TL_EXEC, f.vtid, 0);
    *(__s32*)&s->bytes[sizeof(struct tl_head)] = former;
    send(s, sizeof(struct tl_head) + 8);
    return 0;
}

// Off the CPU so long at least, a thread's stretch is told: shorter ones
// are no link of a critical path.
#define OFF_CPU_MIN_NS 50000

// A followed thread leaves the CPU: blocked, or runnable but preempted.
// One that comes back tells the stretch, its waker and when it was woken.
SEC("raw_tp/sched_switch")
int on_switch(struct bpf_raw_tracepoint_args* ctx)
{
    // The thread leaving is the one running, whose tid needs no read.
    struct task_struct* next = (struct task_struct*)ctx->args[2];
    struct follower* out = find((__u32)bpf_get_current_pid_tgid());
    __u32 ntid = BPF_CORE_READ(next, pid);
    struct follower* in = find(ntid);
    if (!out && (!in || in->off_at == 0))
        return 0;
    __u64 now = bpf_ktime_get_ns();
    if (out) {
        out->off_at = now;
        out->preempted = ctx->args[3] == 0; // TASK_RUNNING
        out->woken_at = out->preempted ? now : 0;
        out->waker = 0;
        out->waker_nr = -1;
    }
    if (!in || in->off_at == 0)
        return 0;
    __u64 off = in->off_at;
    in->off_at = 0;
    if (now - off < OFF_CPU_MIN_NS)
        return 0;
    struct scratch* s = scratch();
    if (!s)
        return 0;
    head(s, TL_SCHED, in->vtid, 0);
    struct tl_sched* r = (struct tl_sched*)&s->bytes[sizeof(struct tl_head)];
    r->off = off;
    r->woken = in->woken_at ? in->woken_at : now;
    r->waker = in->waker;
    r->waker_nr = in->waker_nr;
    r->preempted = in->preempted;
    r->spare = 0;
    send(s, sizeof(struct tl_head) + sizeof(*r));
    return 0;
}

// A followed thread off the CPU is woken: by the thread that runs now,
// if that one is followed and in a call; else by the kernel, as a timer's
// interrupt or a device does.
SEC("raw_tp/sched_waking")
int on_waking(struct bpf_raw_tracepoint_args* ctx)
{
    struct task_struct* task = (struct task_struct*)ctx->args[0];
    __u32 tid = BPF_CORE_READ(task, pid);
    struct follower* f = find(tid);
    if (!f || f->off_at == 0 || f->woken_at != 0)
        return 0;
    f->woken_at = bpf_ktime_get_ns();
    __u32 me = (__u32)bpf_get_current_pid_tgid();
    if (me == tid)
        return 0;
    struct follower* waker = find(me);
    struct open_call* call = waker ? open_call(0) : 0;
    if (call && call->open) {
        f->waker = waker->vtid;
        f->waker_nr = call->nr;
        return 0;
    }
    // A thread in its exit, which its end's record has told.
    struct task_struct* task_now = (struct task_struct*)bpf_get_current_task();
    if (BPF_CORE_READ(task_now, flags) & 0x4) { // PF_EXITING
        __s32* ended = bpf_map_lookup_elem(&ending, &me);
        if (ended) {
            f->waker = *ended;
            f->waker_nr = 231; // exit_group
        }
    }
    return 0;
}
