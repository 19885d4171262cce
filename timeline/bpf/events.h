/* What the kernel side of `timeline --bpf` hands the recorder, through its
 * ring buffer: shared, as plain C, by the BPF program and the C++ that
 * writes its events as strace's lines.  Every record starts with a
 * tl_head and is a multiple of 8 bytes long. */
#ifndef TIMELINE_BPF_EVENTS_H
#define TIMELINE_BPF_EVENTS_H

#ifndef __VMLINUX_H__
#include <stdint.h>
typedef uint8_t tl_u8;
typedef uint16_t tl_u16;
typedef uint32_t tl_u32;
typedef int32_t tl_s32;
typedef uint64_t tl_u64;
typedef int64_t tl_s64;
#else
typedef __u8 tl_u8;
typedef __u16 tl_u16;
typedef __u32 tl_u32;
typedef __s32 tl_s32;
typedef __u64 tl_u64;
typedef __s64 tl_s64;
#endif

#define TL_DATA_MAX 4096 /* the bytes of a read or write kept, as strace's -s 4096 */
#define TL_PATH_DEPTH 32 /* the names of a path walked up, at most: a power of 2 */
#define TL_ARGV_MAX 64 /* an exec's arguments kept */
#define TL_FDS_MAX 8 /* a poll's or select's descriptors described */
#define TL_CALLS 512 /* syscall numbers the call table covers */
#define TL_CAPTURES 4 /* what a call's table entry captures, at each end */
#define TL_EVENT_MAX 16384 /* where a record's last piece may start; it may run 5 KiB past */

enum tl_kind {
    TL_ENTER = 1, /* a call began: tl_head, tl_u64 args[6], pieces */
    TL_EXIT = 2, /* it returned: tl_head, tl_s64 result, pieces */
    TL_SIGNAL = 3, /* a signal was delivered: tl_head, tl_signal */
    TL_END = 4, /* a thread ended: tl_head, tl_end */
    TL_EXEC = 5, /* a thread's exec took its leader's pid: tl_head, tl_s32 former tid */
    TL_FORK = 6, /* the thread forked a child, before its clone returns: tl_head, tl_s32 child's tid */
    TL_SCHED = 7, /* the thread is back on a CPU after a stretch off it: tl_head, tl_sched */
};

struct tl_head {
    tl_u32 kind;
    tl_u32 size; /* the whole record's, a multiple of 8 */
    tl_u64 time; /* CLOCK_MONOTONIC, ns */
    tl_s32 tid; /* as timeline's PID namespace sees it */
    tl_s32 nr; /* the call's number, for TL_ENTER and TL_EXIT */
    tl_u32 pieces; /* how many pieces follow the fixed part */
    tl_u32 spare;
};

/* What a call captures from its arguments, as its table entry says. */
enum tl_capture {
    TL_NONE = 0,
    TL_FD = 1, /* the descriptor in arg: a tl_fd piece */
    TL_STR = 2, /* a NUL-ended string at arg */
    TL_BUF = 3, /* bytes at arg, as many as arg `len` says, or the result at the exit */
    TL_STRUCT = 4, /* `len` bytes at arg */
    TL_ARGV = 5, /* the strings of the array at arg, a piece each; an empty TL_ARGV piece after them if some
                    were left out */
    TL_IOV = 6, /* the first iovec of the array at arg: tl_u64 iov_len, then its bytes */
    TL_MSG = 7, /* a msghdr's first iovec, as TL_IOV */
    TL_FDSET = 8, /* select's set at arg, `len` the arg holding nfds: the set, then a tl_fd each */
    TL_POLLFD = 9, /* poll's array at arg, `len` the arg holding its count: the array, then a tl_fd each */
    TL_FD_RESULT = 10, /* the descriptor that the call returned */
};
#define TL_LEN_RESULT 7 /* TL_BUF's length: the call's result */
#define TL_TAKES_AT_ENTRY 1 /* a call's table entry captures at its entry */
#define TL_TAKES_AT_EXIT 2 /* and at its exit */

struct tl_take {
    tl_u8 what; /* enum tl_capture */
    tl_u8 arg;
    tl_u16 len; /* an argument's index, TL_LEN_RESULT, or a size */
};

struct tl_call {
    tl_u8 traced;
    tl_u8 touches; /* its entry reads the caller's memory: bytes, strings or words */
    tl_u8 takes; /* TL_TAKES_AT_ENTRY, TL_TAKES_AT_EXIT: the ends that capture anything */
    tl_u8 spare;
    struct tl_take enter[TL_CAPTURES];
    struct tl_take exit[TL_CAPTURES];
};

/* A piece: what it is, its length without padding, and which argument. */
struct tl_piece {
    tl_u16 what;
    tl_u16 arg;
    tl_u32 len;
};

enum tl_fd_kind { TL_FD_NONE = 0, TL_FD_PATH = 1, TL_FD_PIPE = 2, TL_FD_SOCKET = 3, TL_FD_ANON = 4 };

/* A descriptor, as -yy shows it; a TL_FD_PATH or TL_FD_ANON's name follows. */
struct tl_fd {
    tl_s32 fd;
    tl_u32 kind;
    tl_u64 ino;
    tl_u64 peer; /* a Unix socket's peer's inode */
    tl_u32 mode;
    tl_u32 rdev;
    tl_u16 family;
    tl_u16 type;
    tl_u16 protocol;
    tl_u16 local_port; /* host order */
    tl_u16 remote_port; /* host order */
    tl_u16 name_len;
    tl_u32 spare;
    tl_u8 local[16];
    tl_u8 remote[16];
};

struct tl_sched {
    tl_u64 off; /* when it left the CPU */
    tl_u64 woken; /* when it was woken, or preempted: runnable since */
    tl_s32 waker; /* the followed thread whose call woke it; 0: the kernel */
    tl_s32 waker_nr; /* that call's number */
    tl_u32 preempted; /* it left runnable */
    tl_u32 spare;
};

struct tl_signal {
    tl_s32 signo;
    tl_s32 code;
    tl_s32 pid; /* the sender, or for SIGCHLD the child */
    tl_s32 uid;
    tl_s32 status; /* SIGCHLD's */
    tl_s32 handler; /* 0: SIG_DFL, 1: SIG_IGN, 2: a handler; -1: dropped when sent, as ignored;
                       -2: sent, its default action to be taken */
};

struct tl_end {
    tl_s32 code; /* the kernel's exit code: status << 8, or the signal */
    tl_s32 superseded_by; /* the thread whose exec ended this leader, or 0 */
};

#endif
