// exit_hwm FILE PROGRAM [ARG...]: runs PROGRAM and, at the moment it exits,
// writes its peak resident set (VmHWM, in kB) to FILE.
//
// For a process that lives too short a time to be sampled.  PROGRAM runs
// under ptrace, stopped at exit while its memory is still there to read;
// every signal it receives is passed on, and its children are not traced.

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

long vm_hwm_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        (void)std::fputs("usage: exit_hwm FILE PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        (void)raise(SIGSTOP);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int st = 0;
    waitpid(child, &st, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    for (;;) {
        if (waitpid(child, &st, 0) < 0)
            return 2;
        if (WIFEXITED(st))
            return WEXITSTATUS(st);
        if (WIFSIGNALED(st))
            return 128 + WTERMSIG(st);
        long pass_on = 0;
        const int event = st >> 16;
        if (event == PTRACE_EVENT_EXIT) {
            std::ofstream(argv[1]) << vm_hwm_kb(child) << "\n";
        } else if (event == 0 && WSTOPSIG(st) != SIGTRAP) {
            pass_on = WSTOPSIG(st);
        }
        ptrace(PTRACE_CONT, child, nullptr, pass_on); // the signal to pass on, as a long
    }
}
