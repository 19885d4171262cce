// The recording stand-in for tovik and its log: one line when an instance
// starts and one when it ends, appended to the file named by $TOVIK_LOG.
//   start pid=P ppid=Q argv=tovik|1 fds=0,1,2 cwd=DIR mark=M at=T
//   end pid=P at=T
// T is on the monotonic clock, which every process shares.  The recorder
// says "tovik ARG" on stdout and runs $TOVIK_SECONDS_<ARG> seconds (1 if
// unset).  It writes the log through these functions, and the pairlaunch
// tests and the benchmark read it through them.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct InstanceStart {
    pid_t pid = 0;
    pid_t ppid = 0;
    std::string argv; // "tovik|1": the arguments joined by '|'
    std::string fds; // "0,1,2": the open descriptors, in order
    std::string cwd;
    std::string mark; // $MARK, which shows the environment was inherited
    double at = 0;
};

struct Recording {
    std::map<std::string, InstanceStart> started; // by argv
    std::map<pid_t, double> ended; // by pid
};

std::string start_entry(const InstanceStart& start);
std::string end_entry(pid_t pid, double at);
Recording read_recording(const std::string& log_path);

} // namespace harness
