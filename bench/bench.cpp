// bench: runs each program N times at a pseudo-terminal, as the tests do,
// and prints the median, minimum and maximum of its timings and peak memory.
//
//   bench [-n N] [--json FILE]
//
// Peak memory is each process's VmHWM, read from /proc while it runs (the
// last reading before it ends), orphans included, since the bench is their
// subreaper.  wait4's ru_maxrss would also count what the process held as a
// fork of the bench, before its exec.

#include "recorder.hpp"
#include "scratch.hpp"
#include "session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace harness;

namespace {

struct Measure {
    std::string program;
    std::string name;
    std::string unit;
    std::string limit; // what it should be
    std::vector<double> values;
};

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

// Tracing must not move what it shows: the lines' delays under timeline.
void bench_under_timeline(Results& r)
{
    {
        TempDir dir;
        write_file(dir.file("fichier"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01");
        Session s(Mode::terminal, {.argv = {TIMELINE_PATH, "--", CHUNKSHARE_PATH}, .cwd = dir.path()});
        s.wait_exit(25);
        constexpr double nominal[] = {0, 0, 4, 5, 8, 10, 12};
        const auto lines = s.timed_lines();
        double worst = 0;
        for (std::size_t i = 0; i < lines.size() && i < 7; ++i)
            worst = std::max(worst, lines[i].at - nominal[i]);
        r.add("timeline", "chunkshare under it, latest line's delay", "ms", "under 50", worst * k_ms);
    }
    Session s(Mode::terminal, {.argv = {TIMELINE_PATH, "--", SAVECHAIN_PATH}});
    s.wait_exit(15);
    const auto lines = s.timed_lines();
    if (lines.size() >= 3)
        r.add(
            "timeline", "savechain under it, third line's delay", "ms", "under 50", (lines[2].at - 5) * k_ms);
}

void print_table(const Results& r, int runs)
{
    std::printf("\n%d runs each, at a pseudo-terminal\n\n", runs);
    std::printf("| program | measure | median | min | max | unit | limit |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Measure& m : r.all()) {
        const auto [lo, hi] = std::minmax_element(m.values.begin(), m.values.end());
        const char* format = m.unit == "s" ? "| %s | %s | %.3f | %.3f | %.3f | %s | %s |\n"
                                           : "| %s | %s | %.2f | %.2f | %.2f | %s | %s |\n";
        std::printf(format, m.program.c_str(), m.name.c_str(), median(m.values), *lo, *hi, m.unit.c_str(),
            m.limit.c_str());
    }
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
            << ", \"max\": " << *hi << ", \"limit\": \"" << m.limit << "\"}"
            << (i + 1 < r.all().size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::string json;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-n" && i + 1 < argc) {
            runs = std::max(1, static_cast<int>(std::strtol(argv[++i], nullptr, 10)));
        } else if (arg == "--json" && i + 1 < argc) {
            json = argv[++i];
        } else {
            (void)std::fprintf(stderr, "usage: bench [-n N] [--json FILE]\n");
            return 2;
        }
    }
    Results results;
    for (int i = 0; i < runs; ++i) {
        (void)std::fprintf(stderr, "run %d of %d\n", i + 1, runs);
        bench_savechain(results);
        bench_chunkshare(results);
        bench_pairlaunch(results);
        bench_selfsignal(results);
        bench_timeline_reader(results);
        bench_under_timeline(results);
    }
    print_table(results, runs);
    if (!json.empty())
        write_json(results, runs, json);
    return 0;
}
