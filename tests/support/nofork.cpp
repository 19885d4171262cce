// nofork PROGRAM [ARG...]: runs PROGRAM with clone, clone3, fork and vfork
// failing with EAGAIN, as they do when a user is out of processes.
//
// Meant to run as PID 1 of a new PID namespace (unshare --pid --fork), so
// that a faulty kill(-1, ...) reaches nothing outside it.  It stays PID 1
// itself and runs PROGRAM as its child, because a namespace's PID 1 ignores
// every signal it has no handler for and would hide the program's faults.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>

namespace {

int deny_fork()
{
    constexpr auto nr = offsetof(seccomp_data, nr);
    constexpr auto arch = offsetof(seccomp_data, arch);
    std::array<sock_filter, 10> code{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, nr),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
    }};
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        (void)std::fputs("usage: nofork PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("nofork: fork");
        return 2;
    }
    if (child == 0) {
        if (deny_fork() != 0) {
            std::perror("nofork: seccomp");
            _exit(2);
        }
        execvp(argv[1], argv + 1);
        std::perror("nofork: exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 2;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
