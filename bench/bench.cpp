// bench: times what recording costs a command under timeline; runs each
// program N times at a pseudo-terminal, as the tests do; then times
// timeline on long traces, in wall and CPU seconds, beside wc -l and
// strace-graph.  Prints the median, minimum and maximum of each figure,
// marks those outside their limits, and ends with their count; exits 3 if
// there is one, 1 if a program it times was not built.
//
//   bench [-n N] [--json FILE] [--build-trace TRACE]
//   bench --write-traces DIR    (only writes the synthetic long traces, to
//                                profile timeline on them)
//
// Peak memory is each process's VmHWM, read from /proc while it runs (the
// last reading before it ends), orphans included, since the bench is their
// subreaper.  wait4's ru_maxrss would also count what the process held as a
// fork of the bench, before its exec.

#include "recorder.hpp"
#include "scratch.hpp"
#include "session.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace harness;

namespace {

struct Measure {
    std::string program;
    std::string name;
    std::string unit;
    std::string limit; // what it should be: "under 5", "at most 10", "at least 10", "5.0 to 5.1", "0"
    std::vector<double> values;
};

// Whether `value` is inside `limit`, as its words say; any value is inside no limit.
bool within(const std::string& limit, double value)
{
    const auto number = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };
    constexpr std::array<std::pair<const char*, int>, 3> k_words{
        {{"under ", 0}, {"at most ", 1}, {"at least ", 2}}};
    for (const auto& [word, kind] : k_words) {
        const std::string prefix = word;
        if (!limit.starts_with(prefix))
            continue;
        const double bound = number(limit.substr(prefix.size()));
        return kind == 0 ? value < bound : kind == 1 ? value <= bound : value >= bound;
    }
    if (const auto to = limit.find(" to "); to != std::string::npos)
        return value >= number(limit.substr(0, to)) && value <= number(limit.substr(to + 4));
    return limit.empty() || value == number(limit);
}

class Results {
public:
    void add(const std::string& program, const std::string& name, const std::string& unit,
        const std::string& limit, double value)
    {
        for (Measure& m : measures_) {
            if (m.program == program && m.name == name) {
                m.values.push_back(value);
                return;
            }
        }
        measures_.push_back({program, name, unit, limit, {value}});
    }
    const std::vector<Measure>& all() const { return measures_; }

private:
    std::vector<Measure> measures_;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Captures output while keeping the last VmHWM seen of every process.
void sample_until_exit(Session& s, std::map<pid_t, long>& peak_kb, double timeout)
{
    const double deadline = now() + timeout;
    while (!s.exited() && now() < deadline) {
        for (const Proc& p : s.descendants())
            if (p.vm_hwm_kb > 0)
                peak_kb[p.pid] = p.vm_hwm_kb;
        s.run_for(0.02);
    }
}

constexpr double k_ms = 1000;

void bench_savechain(Results& r)
{
    Session s(Mode::terminal, {.argv = {SAVECHAIN_PATH}});
    std::map<pid_t, long> peak;
    sample_until_exit(s, peak, 15);
    const auto lines = s.timed_lines();
    r.add("savechain", "wall time", "s", "5.0 to 5.1", s.exit_at());
    if (lines.size() == 3)
        r.add("savechain", "first to third line", "ms", "under 5", (lines[2].at - lines[0].at) * k_ms);
    for (const auto& [pid, kb] : peak)
        r.add("savechain", pid == s.pid() ? "peak RSS, parent" : "peak RSS, child", "KiB", "under 2048",
            static_cast<double>(kb));
}

void bench_chunkshare(Results& r)
{
    TempDir dir;
    const std::string fichier = dir.file("fichier");
    write_file(fichier, "");
    if (truncate(fichier.c_str(), 64LL << 30) != 0)
        std::perror("truncate");
    Session s(Mode::terminal, {.argv = {CHUNKSHARE_PATH}, .cwd = dir.path()});
    std::map<pid_t, long> peak;
    sample_until_exit(s, peak, 25);
    constexpr double nominal[] = {0, 0, 4, 5, 8, 10, 12};
    const auto lines = s.timed_lines();
    for (std::size_t i = 0; i < lines.size() && i < 7; ++i) {
        r.add("chunkshare", "line " + std::to_string(i + 1) + " delay", "ms", "under 50",
            (lines[i].at - nominal[i]) * k_ms);
    }
    r.add("chunkshare", "wall time", "s", "16.0 to 16.1", s.exit_at());
    for (const auto& [pid, kb] : peak)
        r.add("chunkshare",
            pid == s.pid() ? "peak RSS, parent (64 GiB file)" : "peak RSS, child (64 GiB file)", "KiB",
            "under 2048", static_cast<double>(kb));
}

void bench_pairlaunch(Results& r)
{
    TempDir dir;
    const std::string log = dir.file("log");
    const char* path = std::getenv("PATH");
    Session s(Mode::terminal,
        {.argv = {PAIRLAUNCH_PATH},
            .env = {std::string("PATH=") + RECORDER_DIR + ":" + (path ? path : "/usr/bin:/bin"),
                "TOVIK_LOG=" + log, "TOVIK_SECONDS_1=0", "TOVIK_SECONDS_2=0"},
            .cwd = dir.path()});
    const double started = now() - s.elapsed();
    std::map<pid_t, long> peak;
    sample_until_exit(s, peak, 10);
    r.add("pairlaunch", "wall time", "s", "5.0 to 5.1", s.exit_at());
    for (const auto& [argv, start] : read_recording(log).started)
        r.add("pairlaunch", "start of tovik " + argv.substr(argv.find('|') + 1), "ms", "under 20",
            (start.at - started) * k_ms);
    if (peak.count(s.pid()))
        r.add("pairlaunch", "peak RSS, launcher", "KiB", "under 2048", static_cast<double>(peak[s.pid()]));
}

void bench_selfsignal(Results& r)
{
    {
        Session s(Mode::terminal, {.argv = {SELFSIGNAL_PATH}});
        s.wait_exit(3);
        r.add("selfsignal", "wall time, parent", "ms", "under 10", s.exit_at() * k_ms);
    }
    // The parent lives about a millisecond: its peak is read as it exits.
    TempDir dir;
    const std::string hwm = dir.file("hwm");
    Session s(Mode::terminal, {.argv = {EXIT_HWM_PATH, hwm, SELFSIGNAL_PATH}});
    s.wait_exit(3);
    std::ifstream in(hwm);
    double kb = 0;
    if (in >> kb)
        r.add("selfsignal", "peak RSS, parent", "KiB", "under 2048", kb);
}

// A parent and its child trading signals, lines and reads, as the programs
// do, over and over: `events` events in all, with a 5-second sleep now and
// then for the layout to fold.
std::string synthetic_trace(int events)
{
    std::string trace = "100  1000.000000 execve(\"/bin/prog\", [\"prog\"], 0x1 /* 1 var */) = 0\n"
                        "100  1000.000100 clone(child_stack=NULL, flags=SIGCHLD) = 101\n";
    double t = 1000.0002;
    char line[256];
    const auto add = [&](const char* format) {
        (void)std::snprintf(line, sizeof line, format, t);
        trace += line;
        t += 0.0001;
    };
    for (int i = 0; i < events / 5; ++i) {
        add("101  %.6f kill(100, SIGQUIT) = 0\n");
        add("100  %.6f --- SIGQUIT {si_signo=SIGQUIT, si_code=SI_USER, si_pid=101, si_uid=0} ---\n");
        add("100  %.6f write(1</dev/pts/0>, \"Le travail est termin\\303\\251\\n\", 24) = 24\n");
        add("100  %.6f rt_sigreturn({mask=[]}) = -1 EINTR (Interrupted system call)\n");
        if (i % 100 == 99) {
            add("101  %.6f clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0}, 0x1) = 0\n");
            t += 5;
        } else {
            add("101  %.6f read(3</tmp/fichier>, \"ABCD\", 4) = 4\n");
        }
    }
    return trace;
}

// timeline reads and draws a long trace in time and memory in line with it.
void bench_timeline_reader(Results& r)
{
    constexpr int k_events = 100000;
    TempDir dir;
    const std::string trace = dir.file("trace");
    write_file(trace, synthetic_trace(k_events));
    const std::vector<std::string> draw{TIMELINE_PATH, "--read", trace, "--svg", dir.file("svg")};
    {
        Session s(Mode::pipe, {.argv = draw});
        s.wait_exit(60);
        r.add("timeline", "read and draw 100,000 events, text and SVG", "s", "under 1", s.exit_at());
    }
    const std::string hwm = dir.file("hwm");
    std::vector<std::string> measured{EXIT_HWM_PATH, hwm};
    measured.insert(measured.end(), draw.begin(), draw.end());
    Session s(Mode::pipe, {.argv = measured});
    s.wait_exit(60);
    std::ifstream in(hwm);
    double kb = 0;
    if (in >> kb)
        r.add("timeline", "peak RSS, 100,000 events", "KiB", "under 65536", kb);
}

// The synthetic long traces: 1,000,000 lines of 9 long-lived processes, and
// 100,000 lines in which processes live about 55 lines (about 1,700 of them).
constexpr std::size_t k_long_lines = 1000000;
constexpr std::size_t k_many_lines = 100000;
constexpr std::size_t k_many_lifetime = 55;
// Lines for 10,000 processes of that lifetime.
constexpr std::size_t k_ten_thousand_lines = 172000;

// A trace as long ones go: `processes` processes at once, each with a
// thread, working in runs of calls; reads and writes of 4 KB strings, calls
// split around other processes' lines, signals, sleeps and polls.  With a
// `lifetime`, a process ends after about that many lines, and its parent
// forks and execs the next in its place.
void write_scale_trace(const std::string& path, std::size_t lines, int processes, std::size_t lifetime)
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr)
        return;
    std::string text;
    for (int i = 0; i < 128; ++i)
        text += "int main(void) { return 0; }\\n";
    text = "\"" + text.substr(0, 4000) + "\"...";
    // xorshift, from a fixed start: the same trace every time.
    std::uint32_t state = 7;
    const auto random = [&state] {
        state ^= state << 13U;
        state ^= state >> 17U;
        state ^= state << 5U;
        return state;
    };
    double t = 1000;
    std::size_t written = 0;
    const auto line = [&](int pid, const std::string& rest) {
        t += 0.00002;
        (void)std::fprintf(out, "%d  %.6f %s\n", pid, t, rest.c_str());
        ++written;
    };
    const int first = 100;
    int next_pid = first + 1;
    std::vector<int> pids;
    std::vector<std::size_t> born;
    line(first, "execve(\"/usr/bin/make\", [\"make\", \"-j8\"], 0x1 /* 9 vars */) = 0 <0.0003>");
    const auto start = [&]() {
        const int pid = next_pid++;
        line(first, "clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD) = " + std::to_string(pid));
        line(pid,
            "execve(\"/usr/bin/cc\", [\"cc\", \"-c\", \"f" + std::to_string(pid) +
                ".c\"], 0x1 /* 9 vars */) = 0");
        const int thread = next_pid++;
        line(pid,
            "clone3({flags=CLONE_VM|CLONE_THREAD|CLONE_SIGHAND, exit_signal=0} => {parent_tid=[" +
                std::to_string(thread) + "]}, 88) = " + std::to_string(thread));
        line(thread, "exit(0)                 = ?");
        line(thread, "+++ exited with 0 +++");
        return pid;
    };
    for (int i = 1; i < processes; ++i) {
        pids.push_back(start());
        born.push_back(written);
    }
    std::size_t who = 0;
    while (written < lines) {
        if (random() % 4 == 0) // a run goes on, or another process takes over
            who = random() % pids.size();
        const int pid = pids[who];
        const std::string p = std::to_string(pid);
        switch (random() % 10) {
        case 0:
        case 1:
        case 2:
            line(pid,
                std::string("read(3</src/f").append(p).append(".c>, ").append(text).append(", 4096) = 4096"));
            break;
        case 3:
        case 4:
            line(pid,
                std::string("write(4</build/f")
                    .append(p)
                    .append(".o>, ")
                    .append(text)
                    .append(", 4096) = 4096"));
            break;
        case 5:
            line(pid, "write(2</dev/pts/1>, \"warning: unused variable\\n\", 26) = 26");
            break;
        case 6: {
            const int other = pids[(who + 1) % pids.size()];
            line(pid, "read(0<pipe:[77]>,  <unfinished ...>");
            line(other, "write(1<pipe:[77]>, \"ok\\n\", 3) = 3");
            line(pid, "<... read resumed>\"ok\\n\", 4096) = 3");
            break;
        }
        case 7:
            line(first, "kill(" + p + ", SIGUSR1) = 0");
            line(pid, "--- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=100, si_uid=0} ---");
            line(pid, "rt_sigreturn({mask=[]}) = 0");
            break;
        case 8:
            line(pid,
                "clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, {tv_sec=9, tv_nsec=0}, NULL) = 0 "
                "<0.000100>");
            break;
        default:
            line(first, "wait4(-1, 0x7ffc, WNOHANG, NULL) = 0");
            break;
        }
        if (lifetime > 0 && written - born[who] > lifetime) {
            line(pid, "exit_group(0)           = ?");
            line(pid, "+++ exited with 0 +++");
            line(first, "wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = " + p);
            pids[who] = start();
            born[who] = written;
        }
    }
    for (const int pid : pids)
        line(pid, "+++ exited with 0 +++");
    line(first, "+++ exited with 0 +++");
    (void)std::fclose(out);
}

// Runs `argv` with its stdout into `path`.
off_t file_size(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void run_to_file(const std::vector<std::string>& argv, const std::string& path)
{
    std::vector<std::string> into{"sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>/dev/null", "sh", path};
    into.insert(into.end(), argv.begin(), argv.end());
    Session s(Mode::pipe, {.argv = into});
    s.wait_exit(600);
}

struct Timing {
    double seconds = 0;
    double cpu = 0; // user and system seconds, its threads and the children it waited for
    double peak_kib = 0;
    int exit_code = 0;
};

// One run of `argv`, its output thrown away: its wall and CPU seconds, from
// wait4's rusage, and its exit code.
Timing run_once(const std::vector<std::string>& argv)
{
    const double start = now();
    const Ran ran = run_quietly(argv);
    Timing t;
    t.seconds = now() - start;
    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    };
    t.cpu = seconds(ran.usage.ru_utime) + seconds(ran.usage.ru_stime);
    const int status = ran.status;
    t.exit_code = status < 0 ? 127 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return t;
}

// The seconds a command takes, its output thrown away, its peak RSS in KiB,
// and its exit code.  The peak is measured first, in a run of its own that
// also warms the file for the timed runs: a trace just written takes about
// 0.25 s longer to map the first time.  The time is the median of `runs`,
// as the machine's load varies from one second to the next.  `outputs`,
// the files the command writes, are removed before each run, so that no
// run pays for deleting the last one's.
Timing timed(const std::vector<std::string>& argv, const std::string& dir, int runs,
    const std::vector<std::string>& outputs = {})
{
    Timing out;
    const auto fresh = [&] {
        for (const std::string& output : outputs)
            (void)unlink(output.c_str());
    };
    {
        std::vector<std::string> measured{
            "sh", "-c", "exec \"$@\" >/dev/null 2>&1", "sh", EXIT_HWM_PATH, dir + "/hwm"};
        measured.insert(measured.end(), argv.begin(), argv.end());
        fresh();
        Session s(Mode::pipe, {.argv = measured});
        s.wait_exit(600);
        std::ifstream in(dir + "/hwm");
        in >> out.peak_kib;
    }
    std::vector<double> seconds;
    std::vector<double> cpu;
    for (int i = 0; i < runs; ++i) {
        fresh();
        const Timing t = run_once(argv);
        seconds.push_back(t.seconds);
        cpu.push_back(t.cpu);
        // A run that fails is told, whichever it was.
        out.exit_code = std::max(out.exit_code, t.exit_code);
    }
    out.seconds = median(seconds);
    out.cpu = median(cpu);
    return out;
}

std::size_t lines_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::array<char, 1 << 16> chunk{};
    std::size_t lines = 0;
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0)
        lines += static_cast<std::size_t>(std::count(chunk.data(), chunk.data() + in.gcount(), '\n'));
    return std::max<std::size_t>(lines, 1);
}

// Each command on a long trace is timed so many times, for the median.
constexpr int k_scale_runs = 3;

// timeline on long traces, beside wc -l and strace's own strace-graph on the
// same file, as ratios; and whether every line of the drawing fits.
void bench_timeline_scale(Results& r, const std::string& build_trace)
{
    TempDir dir;
    const std::string graph = dir.file("strace-graph");
    run_to_file({"gzip", "-dc", "/usr/share/doc/strace/examples/strace-graph.gz"}, graph);
    // Each with the targets that it is held to.
    struct Case {
        const char* name;
        std::string trace;
        const char* time_limit;
        const char* wc_limit;
        const char* graph_limit;
    };
    std::vector<Case> cases{
        {"1,000,000 lines, 9 processes", dir.file("long.trace"), "under 1", "", "at least 10"},
        {"100,000 lines, 1,700 short-lived processes", dir.file("many.trace"), "under 0.5", "", ""}};
    write_scale_trace(cases[0].trace, k_long_lines, 9, 0);
    write_scale_trace(cases[1].trace, k_many_lines, 9, k_many_lifetime);
    // The traces just written are still being written back to disk: timed
    // meanwhile, each command would share the machine with the write-back.
    sync();
    if (!build_trace.empty())
        cases.push_back({"a recorded parallel build", build_trace, "", "at most 10", ""});
    for (const Case& c : cases) {
        const std::vector<std::string> text{TIMELINE_PATH, "--width", "80", "--read", c.trace};
        const auto with = [&](std::initializer_list<const char*> more) {
            std::vector<std::string> argv = text;
            argv.insert(argv.end(), more.begin(), more.end());
            return argv;
        };
        const std::vector<std::string> outputs{dir.file("out.svg"), dir.file("out.json")};
        const Timing tl = timed(text, dir.path(), k_scale_runs);
        const Timing svg = timed(with({"--svg", outputs[0].c_str()}), dir.path(), k_scale_runs, outputs);
        const Timing json = timed(with({"--json", outputs[1].c_str()}), dir.path(), k_scale_runs, outputs);
        const Timing both = timed(with({"--svg", outputs[0].c_str(), "--json", outputs[1].c_str()}),
            dir.path(), k_scale_runs, outputs);
        // On one core, and on two, as on a small machine: the threads share them.
        const auto pinned = [&](const char* cores) {
            std::vector<std::string> argv{"taskset", "-c", cores};
            argv.insert(argv.end(), text.begin(), text.end());
            return timed(argv, dir.path(), k_scale_runs);
        };
        const Timing one = pinned("0");
        const Timing two = pinned("0,1");
        const Timing wc = timed({"wc", "-l", c.trace}, dir.path(), k_scale_runs);
        const Timing sg = timed({"perl", graph, c.trace}, dir.path(), k_scale_runs);
        const std::string name = std::string(c.name) + ", text";
        const bool long_one = &c == &cases[0];
        r.add("timeline", name + ": time", "s", c.time_limit, tl.seconds);
        r.add("timeline", name + ": CPU", "s", "", tl.cpu);
        r.add("timeline", name + ": on one core, time", "s", "", one.seconds);
        r.add("timeline", name + ": on one core, CPU", "s", "", one.cpu);
        r.add("timeline", name + ": on two cores, time", "s", "", two.seconds);
        r.add("timeline", name + ": on two cores, CPU", "s", "", two.cpu);
        r.add("timeline", name + ": CPU per million lines", "s", long_one ? "at most 0.4" : "",
            tl.cpu * 1e6 / static_cast<double>(lines_of(c.trace)));
        r.add("timeline", name + ": peak RSS", "KiB", "under 65536", tl.peak_kib);
        r.add("timeline", name + ": time / wc -l's", "×", c.wc_limit, tl.seconds / wc.seconds);
        r.add("timeline", name + ": strace-graph's time / timeline's", "×", c.graph_limit,
            sg.seconds / tl.seconds);
        r.add("timeline", name + ": strace-graph's CPU / timeline's", "×", long_one ? "at least 10" : "",
            sg.cpu / tl.cpu);
        // strace-graph stops with a Perl error on some of today's lines.
        r.add("timeline", name + ": strace-graph's exit code", "", "", sg.exit_code);
        const std::string drawings = std::string(c.name) + ", with SVG, JSON or both";
        r.add("timeline", drawings + ": SVG's time", "s", "", svg.seconds);
        r.add("timeline", drawings + ": peak RSS with SVG", "KiB", "under 65536", svg.peak_kib);
        r.add("timeline", drawings + ": JSON's CPU / SVG's", "×", "at most 1",
            (json.cpu - tl.cpu) / (svg.cpu - tl.cpu));
        r.add("timeline", drawings + ": CPU of both / the text's", "×", "at most 2", both.cpu / tl.cpu);
        // Every line of the text drawing within its 80 columns.
        run_to_file({TIMELINE_PATH, "--width", "80", "--read", c.trace}, dir.file("out.txt"));
        std::ifstream drawn(dir.file("out.txt"));
        double wide = 0;
        for (std::string l; std::getline(drawn, l);) {
            std::size_t columns = 0;
            for (const char ch : l) // a UTF-8 character starts at each byte that does not continue one
                columns += (static_cast<unsigned char>(ch) & 0xc0U) != 0x80 ? 1 : 0;
            wide += columns > 80 ? 1 : 0;
        }
        r.add("timeline", name + ": lines over 80 columns", "lines", "0", wide);
        if (!long_one)
            continue;
        // Kept compressed, and read again; compared with itself: both
        // traces read, no drawing made.
        const std::string zst = dir.file("long.trace.zst");
        run_to_file(
            {TIMELINE_PATH, "--read", c.trace, "--save", zst, "-o", "/dev/null"}, dir.file("out.txt"));
        const Timing compressed =
            timed({TIMELINE_PATH, "--width", "80", "--read", zst}, dir.path(), k_scale_runs);
        r.add("timeline", name + ", from .zst: time / the plain trace's", "×", "at most 1.3",
            compressed.seconds / tl.seconds);
        r.add("timeline", name + ", .zst's size / the plain trace's", "×", "",
            static_cast<double>(file_size(zst)) / static_cast<double>(file_size(c.trace)));
        const Timing compared =
            timed({TIMELINE_PATH, "--width", "80", "--read", c.trace, "--compare", c.trace}, dir.path(),
                k_scale_runs);
        r.add("timeline", name + ", compared with itself: CPU / drawing it", "×", "at most 2.2",
            compared.cpu / tl.cpu);
        r.add("timeline", name + ", compared with itself: peak RSS", "KiB", "under 65536", compared.peak_kib);
    }
    // The long trace again, with the JSON for a trace viewer too.
    const std::string json = dir.file("out.json");
    const Timing with_json = timed({TIMELINE_PATH, "--width", "80", "--read", cases[0].trace, "--svg",
                                       dir.file("out.svg"), "--json", json},
        dir.path(), 1, {dir.file("out.svg"), json});
    const std::string name = std::string(cases[0].name) + ", text, SVG and JSON";
    r.add("timeline", name + ": time", "s", "", with_json.seconds);
    r.add("timeline", name + ": CPU", "s", "", with_json.cpu);
    r.add("timeline", name + ": peak RSS", "KiB", "under 65536", with_json.peak_kib);
    struct stat st { };
    if (stat(json.c_str(), &st) == 0)
        r.add("timeline", name + ": JSON's size", "MB", "", static_cast<double>(st.st_size) / 1e6);
    // The summary and the critical path keep a record and the last waits of
    // each process, never the events: memory as without them.
    for (const Case& c : {cases[0], cases[1]}) {
        const Timing summary =
            timed({TIMELINE_PATH, "--width", "80", "--read", c.trace, "--summary", "-o", dir.file("out.txt")},
                dir.path(), k_scale_runs, {dir.file("out.txt")});
        const std::string with = std::string(c.name) + ", text with --summary";
        r.add("timeline", with + ": time", "s", "", summary.seconds);
        r.add("timeline", with + ": peak RSS", "KiB", "under 65536", summary.peak_kib);
    }
    // The run as OpenTelemetry's spans: a span goes out as its process ends,
    // so a run of 10,000 processes keeps only those still running.
    const std::string ten_thousand = dir.file("ten-thousand.trace");
    write_scale_trace(ten_thousand, k_ten_thousand_lines, 9, k_many_lifetime);
    for (const auto& [label, trace] : {std::pair{std::string(cases[0].name), cases[0].trace},
             std::pair{std::string("10,000 processes"), ten_thousand}}) {
        const std::vector<std::string> text{
            TIMELINE_PATH, "--width", "80", "--read", trace, "-o", "/dev/null"};
        std::vector<std::string> otlp = text;
        otlp.insert(otlp.end(), {"--otlp", dir.file("out.otlp.json")});
        const Timing drawn = timed(text, dir.path(), k_scale_runs);
        const Timing sent = timed(otlp, dir.path(), k_scale_runs, {dir.file("out.otlp.json")});
        const std::string with = label + ", text with --otlp FILE";
        r.add("timeline", with + ": CPU / the text's", "×", "at most 1.3", sent.cpu / drawn.cpu);
        r.add("timeline", with + ": peak RSS", "KiB", "under 65536", sent.peak_kib);
    }
}

// Input that is mostly not trace costs no more memory than a trace: lines
// far shorter than strace's, lines with nothing on them, one line with no
// end.
void bench_timeline_odd_input(Results& r)
{
    TempDir dir;
    constexpr std::size_t k_empty_lines = 50000000;
    constexpr std::size_t k_line_bytes = 100000000;
    std::string empty_lines;
    empty_lines.resize(k_empty_lines, '\n');
    std::string one_line = "1 1.0 write(1, \"";
    one_line.resize(one_line.size() + k_line_bytes, 'a');
    const std::vector<std::pair<std::string, std::string>> inputs{
        {"2,000,000 short lines (130 MB)", synthetic_trace(2000000)},
        {"50,000,000 empty lines", std::move(empty_lines)},
        {"one 100 MB line with no newline", std::move(one_line)}};
    for (const auto& [name, text] : inputs) {
        write_file(dir.file("trace"), text);
        const Timing t = timed({TIMELINE_PATH, "--width", "80", "--read", dir.file("trace")}, dir.path(), 1);
        r.add("timeline", name + ": time", "s", "", t.seconds);
        r.add("timeline", name + ": peak RSS", "KiB", "under 65536", t.peak_kib);
    }
}

// Tracing must not move what it shows: the lines' delays under timeline.
void bench_under_timeline(Results& r)
{
    {
        TempDir dir;
        write_file(dir.file("fichier"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01");
        usleep(500000);
        Session s(Mode::terminal, {.argv = {TIMELINE_PATH, "--", CHUNKSHARE_PATH}, .cwd = dir.path()});
        s.wait_exit(25);
        constexpr double nominal[] = {0, 0, 4, 5, 8, 10, 12};
        const auto lines = s.timed_lines();
        double worst = 0;
        for (std::size_t i = 0; i < lines.size() && i < 7; ++i)
            worst = std::max(worst, lines[i].at - nominal[i]);
        r.add("timeline", "chunkshare under it, latest line's delay", "ms", "under 50", worst * k_ms);
    }
    // After the last run's detaching, as a run started alone would be.
    usleep(500000);
    Session s(Mode::terminal, {.argv = {TIMELINE_PATH, "--", SAVECHAIN_PATH}});
    s.wait_exit(15);
    const auto lines = s.timed_lines();
    if (lines.size() >= 3)
        r.add(
            "timeline", "savechain under it, third line's delay", "ms", "under 50", (lines[2].at - 5) * k_ms);
}

// What recording costs the traced command: a pipeline that moves 200 MB, a
// fork loop and a parallel build, each untraced, under timeline and under
// timeline --bpf, in turns whose order turns round, as ratios; beside them
// strace alone, with the same options, into a file, which is what timeline
// adds its own work to.
void bench_recording(Results& r, int rounds)
{
    TempDir dir;
    // A small project for make -j8: 48 files of C, each a few functions.
    write_file(dir.file("Makefile"),
        "objects := $(patsubst %.c,%.o,$(wildcard *.c))\nall: $(objects)\n"
        "%.o: %.c\n\tcc -O1 -c $< -o $@\nclean:\n\trm -f *.o\n");
    for (int i = 0; i < 48; ++i) {
        std::string c;
        for (int f = 0; f < 40; ++f)
            c += "int f" + std::to_string(i) + "_" + std::to_string(f) + "(int x) { return x * " +
                std::to_string(f) + " + (x >> 3); }\n";
        write_file(dir.file("f" + std::to_string(i) + ".c"), c);
    }
    const std::string loop = "for i in $(seq 2000); do /bin/true; done";
    struct Command {
        const char* name;
        std::vector<std::string> argv;
        const char* limit;
        const char* bpf_limit;
        std::vector<std::string> before; // run untimed before each run: a build from scratch
    };
    const std::vector<Command> commands{
        {"200 MB through gzip -1", {"sh", "-c", "head -c 200M /dev/zero | gzip -1 | wc -c >/dev/null"}, "",
            "at most 1.5", {}},
        {"2,000 × /bin/true in sh", {"sh", "-c", loop}, "at most 2.6", "at most 1.5", {}},
        {"make -j8 of 48 C files", {"make", "-s", "-j8", "-C", dir.path()}, "at most 1.6", "at most 1.2",
            {"make", "-s", "-C", dir.path(), "clean"}},
    };
    // Where the kernel lets timeline record with BPF, that column too.
    const bool bpf = run_once({TIMELINE_PATH, "--bpf", "-o", "/dev/null", "--", "true"}).exit_code == 0;
    // strace as timeline runs it for an 80-column drawing, into a file of its own.
    std::vector<std::string> strace;
    {
        run_to_file({TIMELINE_PATH, "--help"}, dir.file("help"));
        std::ifstream help(dir.file("help"));
        std::string last;
        for (std::string l; std::getline(help, l);)
            last = l;
        std::istringstream words(last);
        for (std::string w; words >> w && w != "-o";)
            strace.push_back(w.starts_with("'") ? w.substr(1, w.size() - 2) : w);
    }
    for (const Command& c : commands) {
        std::vector<std::string> traced{TIMELINE_PATH, "--strace", "-o", "/dev/null", "--"};
        traced.insert(traced.end(), c.argv.begin(), c.argv.end());
        std::vector<std::string> bare = strace;
        bare.insert(bare.end(), {"-o", dir.file("trace"), "--"});
        bare.insert(bare.end(), c.argv.begin(), c.argv.end());
        const auto timed_run = [&](const std::vector<std::string>& argv) {
            if (!c.before.empty())
                (void)run_once(c.before);
            return run_once(argv);
        };
        std::vector<std::string> with_bpf{TIMELINE_PATH, "--bpf", "-o", "/dev/null", "--"};
        with_bpf.insert(with_bpf.end(), c.argv.begin(), c.argv.end());
        std::vector<double> under_timeline;
        std::vector<double> under_strace;
        std::vector<double> under_bpf;
        std::vector<double> cpu;
        for (int i = 0; i < rounds; ++i) {
            // In turn: untraced first in one round, last in the next.
            Timing plain;
            Timing with;
            Timing alone;
            Timing kernel;
            if (i % 2 == 0) {
                plain = timed_run(c.argv);
                with = timed_run(traced);
                alone = timed_run(bare);
                if (bpf)
                    kernel = timed_run(with_bpf);
            } else {
                if (bpf)
                    kernel = timed_run(with_bpf);
                alone = timed_run(bare);
                with = timed_run(traced);
                plain = timed_run(c.argv);
            }
            under_timeline.push_back(with.seconds / plain.seconds);
            under_strace.push_back(alone.seconds / plain.seconds);
            under_bpf.push_back(kernel.seconds / plain.seconds);
            cpu.push_back(with.cpu / plain.cpu);
        }
        const std::string name = std::string("recording ") + c.name;
        r.add("timeline", name + ": under timeline / untraced", "×", c.limit, median(under_timeline));
        r.add("timeline", name + ": CPU under timeline / untraced", "×", "", median(cpu));
        r.add("timeline", name + ": under strace alone / untraced", "×", "", median(under_strace));
        if (bpf)
            r.add(
                "timeline", name + ": under timeline --bpf / untraced", "×", c.bpf_limit, median(under_bpf));
    }
}

// What BPF costs beyond the rows above, where it can record: its fixed
// cost on a command that does nothing; a command that makes little else
// than calls; and a workload that timeline does not trace, while it
// records another.  Each in turns, with half a second between runs: a
// tracepoint enabled again within a grace period of its disabling waits
// for that period, so a run right after another would measure the last
// run's detaching, not its own loading.
void bench_bpf_costs(Results& r, int rounds)
{
    if (run_once({TIMELINE_PATH, "--bpf", "-o", "/dev/null", "--", "true"}).exit_code != 0)
        return;
    const auto settled = [] { usleep(500000); };
    const std::vector<std::string> dd{
        "dd", "if=/dev/zero", "of=/dev/null", "bs=64", "count=1M", "status=none"};
    std::vector<std::string> dd_bpf{TIMELINE_PATH, "--bpf", "-o", "/dev/null", "--"};
    dd_bpf.insert(dd_bpf.end(), dd.begin(), dd.end());
    std::vector<double> added;
    std::vector<double> added_strace;
    std::vector<double> calls;
    std::vector<double> unrelated;
    for (int i = 0; i < rounds; ++i) {
        settled();
        const Timing plain = run_once({"/bin/true"});
        settled();
        const Timing bpf = run_once({TIMELINE_PATH, "--bpf", "-o", "/dev/null", "--", "/bin/true"});
        const Timing strace = run_once({TIMELINE_PATH, "--strace", "-o", "/dev/null", "--", "/bin/true"});
        added.push_back((bpf.seconds - plain.seconds) * k_ms);
        added_strace.push_back((strace.seconds - plain.seconds) * k_ms);
        const Timing dd_alone = run_once(dd);
        settled();
        calls.push_back(run_once(dd_bpf).seconds / dd_alone.seconds);
        // The same dd, untraced, while timeline records a sleep.
        settled();
        const pid_t recording = fork();
        if (recording == 0) {
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(TIMELINE_PATH, TIMELINE_PATH, "--bpf", "--", "sleep", "4", static_cast<char*>(nullptr));
            _exit(127);
        }
        usleep(1000000); // loaded and attached
        const Timing beside = run_once(dd);
        int status = 0;
        if (recording > 0)
            (void)waitpid(recording, &status, 0);
        unrelated.push_back(beside.seconds / dd_alone.seconds);
    }
    r.add("timeline", "/bin/true under timeline --bpf: time added", "ms", "at most 30", median(added));
    r.add("timeline", "/bin/true under timeline --strace: time added", "ms", "", median(added_strace));
    r.add("timeline", "dd of 1M 64-byte blocks under timeline --bpf / untraced", "×", "at most 4",
        median(calls));
    r.add("timeline", "an unrelated dd while timeline --bpf records / alone", "×", "at most 1.05",
        median(unrelated));
}

// The table, each median outside its limit marked, and how many were;
// returns that count.
int print_table(const Results& r, int runs)
{
    std::printf(
        "\n%d runs each, at a pseudo-terminal, on %u cores\n\n", runs, std::thread::hardware_concurrency());
    std::printf("| program | measure | median | min | max | unit | limit | |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    int out = 0;
    for (const Measure& m : r.all()) {
        const auto [lo, hi] = std::minmax_element(m.values.begin(), m.values.end());
        const bool in = within(m.limit, median(m.values));
        out += in ? 0 : 1;
        const char* format = m.unit == "s" ? "| %s | %s | %.3f | %.3f | %.3f | %s | %s | %s |\n"
                                           : "| %s | %s | %.2f | %.2f | %.2f | %s | %s | %s |\n";
        std::printf(format, m.program.c_str(), m.name.c_str(), median(m.values), *lo, *hi, m.unit.c_str(),
            m.limit.c_str(), in ? "" : "**outside**");
    }
    std::printf("\n%d figure%s outside %s limit%s\n", out, out == 1 ? "" : "s", out == 1 ? "its" : "their",
        out == 1 ? "" : "s");
    return out;
}

void write_json(const Results& r, int runs, const std::string& path)
{
    std::ofstream out(path);
    out << "{\n  \"runs\": " << runs << ",\n  \"measures\": [\n";
    for (std::size_t i = 0; i < r.all().size(); ++i) {
        const Measure& m = r.all()[i];
        const auto [lo, hi] = std::minmax_element(m.values.begin(), m.values.end());
        out << "    {\"program\": \"" << m.program << "\", \"measure\": \"" << m.name << "\", \"unit\": \""
            << m.unit << "\", \"median\": " << median(m.values) << ", \"min\": " << *lo
            << ", \"max\": " << *hi << ", \"limit\": \"" << m.limit
            << "\", \"within\": " << (within(m.limit, median(m.values)) ? "true" : "false") << "}"
            << (i + 1 < r.all().size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::string json;
    std::string build_trace;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-n" && i + 1 < argc) {
            runs = std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
        } else if (arg == "--json" && i + 1 < argc) {
            json = argv[++i];
        } else if (arg == "--build-trace" && i + 1 < argc) {
            build_trace = argv[++i];
        } else if (arg == "--write-traces" && i + 1 < argc) {
            const std::string dir = argv[++i];
            write_scale_trace(dir + "/long.trace", k_long_lines, 9, 0);
            write_scale_trace(dir + "/many.trace", k_many_lines, 9, k_many_lifetime);
            write_scale_trace(dir + "/ten-thousand.trace", k_ten_thousand_lines, 9, k_many_lifetime);
            return 0;
        } else {
            (void)std::fprintf(
                stderr, "usage: bench [-n N] [--json FILE] [--build-trace TRACE] | --write-traces DIR\n");
            return 2;
        }
    }
    // A figure for a program that is not there would be no figure at all.
    for (const char* path :
        {SAVECHAIN_PATH, CHUNKSHARE_PATH, PAIRLAUNCH_PATH, SELFSIGNAL_PATH, TIMELINE_PATH, EXIT_HWM_PATH}) {
        if (access(path, X_OK) != 0) {
            (void)std::fprintf(stderr, "bench: %s: %s (build it: cmake --build --preset default)\n", path,
                std::strerror(errno));
            return 1;
        }
    }
    Results results;
    bench_recording(results, std::max(runs, 5));
    bench_bpf_costs(results, std::max(runs, 5));
    for (int i = 0; i < runs; ++i) {
        (void)std::fprintf(stderr, "run %d of %d\n", i + 1, runs);
        bench_savechain(results);
        bench_chunkshare(results);
        bench_pairlaunch(results);
        bench_selfsignal(results);
        bench_timeline_reader(results);
        bench_timeline_scale(results, build_trace);
        bench_timeline_odd_input(results);
        bench_under_timeline(results);
    }
    const int outside = print_table(results, runs);
    if (!json.empty())
        write_json(results, runs, json);
    return outside == 0 ? 0 : 3;
}
