// chunkshare, run at a terminal and through a pipe, over a table of files
// named "fichier": the seven lines, their bytes and their schedule.

#include "scratch.hpp"
#include "session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <map>

using namespace harness;

namespace {

constexpr std::string_view k_child = "hello fils : ";
constexpr std::string_view k_parent = "Hello père : ";

// A missing or an extra sleep falls outside these.
constexpr double k_early = 0.05;
constexpr double k_late = 1.0;

enum class Kind { bytes, missing, directory, fifo, sparse, read_only };

using Texts = std::array<std::string_view, 7>;
constexpr Texts k_nothing{"", "", "", "", "", "", ""};

struct FileCase {
    const char* name;
    Kind kind;
    std::string_view content; // what "fichier" holds, for bytes and read_only
    std::string_view error; // the line on stderr
    Texts texts; // what each read shows, in the order the reads are served
};

void PrintTo(const FileCase& file, std::ostream* os) { *os << file.name; }

using namespace std::string_view_literals;

const FileCase k_cases[] = {
    {"Text28", Kind::bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01", "",
        {"ABCD", "EFGH", "IJKL", "MNOP", "QRST", "UVWX", "YZ01"}},
    {"ZeroBytes", Kind::bytes, "ab\0d\0fghijkl\0\0\0\0mnopqrstuvwx"sv, "",
        {"ab", "", "ijkl", "", "mnop", "qrst", "uvwx"}},
    {"NewlinesAndUtf8", Kind::bytes,
        "a\nbcd\xc3\xa9"
        "fg\n\n\n\nh\xc3\xa8\xc3\xa9ijklmnopqr",
        "",
        {"a\nbc",
            "d\xc3\xa9"
            "f",
            "g\n\n\n", "\nh\xc3\xa8", "\xc3\xa9ij", "klmn", "opqr"}},
    {"ShortFile", Kind::bytes, "0123456789", "", {"0123", "4567", "89", "", "", "", ""}},
    {"EmptyFile", Kind::bytes, "", "", k_nothing},
    {"Missing", Kind::missing, "", "chunkshare: fichier: No such file or directory\n", k_nothing},
    {"Directory", Kind::directory, "", "chunkshare: fichier: Is a directory\n", k_nothing},
    {"ReadableNotWritable", Kind::read_only, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01",
        "chunkshare: fichier: Permission denied\n", k_nothing},
    {"Fifo", Kind::fifo, "", "", k_nothing},
    {"Sparse64GiB", Kind::sparse, "", "", k_nothing},
};

struct Record {
    std::string_view label;
    std::string_view text;
};

// Which process gets the first read is up to the system, and so is which of
// the two first lines is written first; the other five follow the schedule.
std::vector<std::vector<Record>> possible_orders(const Texts& t)
{
    const std::vector<Record> rest{
        {k_child, t[2]}, {k_parent, t[3]}, {k_child, t[4]}, {k_parent, t[5]}, {k_child, t[6]}};
    std::vector<std::vector<Record>> all;
    for (const auto& [c, p] : {std::pair{t[0], t[1]}, std::pair{t[1], t[0]}}) {
        for (bool child_first : {true, false}) {
            std::vector<Record> r;
            if (child_first)
                r = {{k_child, c}, {k_parent, p}};
            else
                r = {{k_parent, p}, {k_child, c}};
            r.insert(r.end(), rest.begin(), rest.end());
            all.push_back(r);
        }
    }
    return all;
}

std::string line_of(const Record& r) { return std::string(r.label) + std::string(r.text) + "\n"; }

// When the byte at `offset` of stdout arrived.
double arrival(const Session& s, std::size_t offset)
{
    std::size_t seen = 0;
    for (const Chunk& c : s.chunks()) {
        seen += c.bytes.size();
        if (offset < seen)
            return c.at;
    }
    return -1;
}

// Nominal times of the seven lines, in the order they are written.
constexpr std::array<double, 7> k_nominal{0, 0, 4, 5, 8, 10, 12};

// One run's "fichier", in a directory of its own.
struct Fixture {
    explicit Fixture(const FileCase& file)
        : file(file)
    {
        chmod(dir.path().c_str(), 0755);
        switch (file.kind) {
        case Kind::bytes:
            write_file(fichier, file.content);
            break;
        case Kind::missing:
            break;
        case Kind::directory:
            mkdir(fichier.c_str(), 0755);
            break;
        case Kind::fifo:
            mkfifo(fichier.c_str(), 0666);
            break;
        case Kind::sparse:
            write_file(fichier, "");
            truncate(fichier.c_str(), 64LL << 30);
            break;
        case Kind::read_only: {
            // Owned by root and readable by all: "nobody" may read, not write.
            write_file(fichier, file.content, 0644);
            const std::string copy = dir.file("chunkshare");
            std::filesystem::copy_file(PROGRAM_PATH, copy);
            chmod(copy.c_str(), 0755);
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy};
            break;
        }
        }
        if (regular())
            before = read_file(fichier);
    }

    bool regular() const { return file.kind == Kind::bytes || file.kind == Kind::read_only; }

    const FileCase& file;
    TempDir dir;
    std::string fichier = dir.file("fichier");
    std::vector<std::string> argv{PROGRAM_PATH};
    std::string before;
};

// The parent collected its child, and nothing is left behind.
void expect_child_collected(Session& s, pid_t child)
{
    errno = 0;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the child came back to the test uncollected";
    EXPECT_TRUE(s.wait_all_gone(1));
}

// Everything one finished run must show.
void check_run(Session& s, const Fixture& fx, pid_t child, long peak_kb)
{
    const FileCase& file = fx.file;
    const Mode mode = s.mode();
    SCOPED_TRACE(mode_name(mode));

    // Bytes: the error first, then one of the possible orders of the lines.
    const std::vector<Record>* matched = nullptr;
    const auto orders = possible_orders(file.texts);
    for (const auto& order : orders) {
        std::string lines;
        for (const Record& r : order)
            lines += line_of(r);
        if (s.output() == expected(mode, {on_stderr(file.error), on_stdout(lines)}))
            matched = &order;
    }
    ASSERT_NE(matched, nullptr) << "unexpected output: " << testing::PrintToString(s.output());

    // Schedule: each line within its window, then the run ends at about 16 s.
    std::size_t end = shown(mode, file.error).size() * (mode == Mode::terminal ? 1 : 0);
    for (std::size_t i = 0; i < matched->size(); ++i) {
        end += shown(mode, line_of((*matched)[i])).size();
        const double at = arrival(s, end - 1);
        EXPECT_GE(at, k_nominal.at(i) - k_early) << "line " << i;
        EXPECT_LE(at, k_nominal.at(i) + k_late) << "line " << i;
    }
    EXPECT_GE(s.exit_at(), 16 - k_early);
    EXPECT_LE(s.exit_at(), 16 + k_late);
    EXPECT_EQ(describe(s.status()), "exited 1");
    expect_child_collected(s, child);

    // The file is never created, truncated or written.
    struct stat st { };
    const bool exists = stat(fx.fichier.c_str(), &st) == 0;
    EXPECT_EQ(exists, file.kind != Kind::missing);
    if (fx.regular()) {
        EXPECT_EQ(read_file(fx.fichier), fx.before);
    }
    if (file.kind == Kind::sparse) {
        EXPECT_EQ(st.st_size, 64LL << 30);
        EXPECT_GT(peak_kb, 0);
        EXPECT_LT(peak_kb, 8 * 1024) << "memory grows with the file";
    }
}

class Chunkshare : public testing::TestWithParam<FileCase> { };

// Each case runs at a terminal and through a pipe side by side, each with
// its own copy of the file, so that the two 16-second runs overlap.
TEST_P(Chunkshare, SevenLinesOnScheduleWhateverTheFile)
{
    const FileCase& file = GetParam();
    const Fixture for_terminal(file);
    const Fixture for_pipe(file);
    Session terminal(Mode::terminal, {.argv = for_terminal.argv, .cwd = for_terminal.dir.path()});
    Session pipe(Mode::pipe, {.argv = for_pipe.argv, .cwd = for_pipe.dir.path()});
    const auto terminal_child = terminal.wait_child("chunkshare", 2);
    const auto pipe_child = pipe.wait_child("chunkshare", 2);
    ASSERT_TRUE(terminal_child && pipe_child) << "no child appeared";

    std::map<const Session*, long> peak_kb;
    if (file.kind == Kind::sparse) {
        Session::wait_all_exit({&terminal, &pipe}, 14 - terminal.elapsed());
        for (const Session* s : {&terminal, &pipe})
            for (const Proc& p : s->descendants())
                peak_kb[s] = std::max(peak_kb[s], p.vm_hwm_kb);
    }
    ASSERT_TRUE(Session::wait_all_exit({&terminal, &pipe}, 25));

    check_run(terminal, for_terminal, *terminal_child, peak_kb[&terminal]);
    check_run(pipe, for_pipe, *pipe_child, peak_kb[&pipe]);
}

INSTANTIATE_TEST_SUITE_P(Files, Chunkshare, testing::ValuesIn(k_cases),
    [](const auto& info) { return std::string(info.param.name); });

// Started without a standard descriptor, the open of "fichier" would take
// its number: the file must stay as it was, and the schedule and status
// as they are.
struct Start {
    const char* name;
    int closed_fd;
    bool fork_fails;
    bool no_dev_null; // /dev/null cannot fill the closed descriptor
    std::string_view out; // through a pipe; stderr stays empty
    double ends_at;
};

void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

const Start k_starts[] = {
    // Its seven lines go nowhere, and none into the file.
    {"StdoutClosed", STDOUT_FILENO, false, false, "", 16},
    // The same where /dev/null cannot be opened to fill the gap.
    {"StdoutClosedWithoutDevNull", STDOUT_FILENO, false, true, "", 16},
    // With no child the parent makes its three passes alone; the report of
    // the failed fork goes nowhere, and not into the file.
    {"StderrClosedAndForkFails", STDERR_FILENO, true, false,
        "Hello père : ABCD\nHello père : EFGH\nHello père : IJKL\n", 15},
};

class ChunkshareStarted : public testing::TestWithParam<Start> { };

TEST_P(ChunkshareStarted, WithoutADescriptorLeavesTheFileAlone)
{
    const Start& start = GetParam();
    if (start.fork_fails) {
        if (auto why = pid_namespace_unavailable())
            GTEST_SKIP() << *why;
    }
    if (start.no_dev_null) {
        if (auto why = dev_null_cannot_be_hidden())
            GTEST_SKIP() << *why;
    }
    constexpr std::string_view content = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01";
    TempDir dir;
    write_file(dir.file("fichier"), content);
    const std::vector<std::string> argv{PROGRAM_PATH};
    Session s(Mode::pipe,
        {.argv = start.fork_fails   ? without_fork(NOFORK_PATH, argv)
                : start.no_dev_null ? without_dev_null(argv)
                                    : argv,
            .env = {k_no_leak_check},
            .cwd = dir.path(),
            .closed_fds = {start.closed_fd}});
    ASSERT_TRUE(s.wait_exit(25));

    EXPECT_EQ(read_file(dir.file("fichier")), content);
    EXPECT_EQ(s.output(), expected(Mode::pipe, {on_stdout(start.out)}));
    EXPECT_EQ(describe(s.status()), "exited 1");
    EXPECT_GE(s.exit_at(), start.ends_at - k_early);
    EXPECT_LE(s.exit_at(), start.ends_at + k_late);
    EXPECT_TRUE(s.wait_all_gone(1));
}

INSTANTIATE_TEST_SUITE_P(Starts, ChunkshareStarted, testing::ValuesIn(k_starts),
    [](const auto& info) { return std::string(info.param.name); });

// With no child, the parent makes its three passes alone and says why.
TEST(ChunkshareForkFailure, ParentReadsAloneAndReportsTheFork)
{
    if (auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir;
    write_file(dir.file("fichier"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01");
    const Options options{
        .argv = without_fork(NOFORK_PATH, {PROGRAM_PATH}), .env = {k_no_leak_check}, .cwd = dir.path()};
    Session terminal(Mode::terminal, options);
    Session pipe(Mode::pipe, options);
    ASSERT_TRUE(Session::wait_all_exit({&terminal, &pipe}, 25));

    constexpr std::array<double, 3> nominal{0, 5, 10};
    for (const Session* s : {&terminal, &pipe}) {
        const Mode mode = s->mode();
        SCOPED_TRACE(mode_name(mode));
        EXPECT_EQ(s->output(),
            expected(mode,
                {on_stderr("chunkshare: fork: Resource temporarily unavailable\n"),
                    on_stdout("Hello père : ABCD\nHello père : EFGH\nHello père : IJKL\n")}));
        auto timed = s->timed_lines();
        if (mode == Mode::terminal && !timed.empty())
            timed.erase(timed.begin()); // the report, on the same screen
        ASSERT_EQ(timed.size(), nominal.size());
        for (std::size_t i = 0; i < nominal.size(); ++i) {
            EXPECT_GE(timed[i].at, nominal.at(i) - k_early);
            EXPECT_LE(timed[i].at, nominal.at(i) + k_late);
        }
        EXPECT_GE(s->exit_at(), 15 - k_early);
        EXPECT_LE(s->exit_at(), 15 + k_late);
        EXPECT_EQ(describe(s->status()), "exited 1");
    }
}

} // namespace
