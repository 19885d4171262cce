// chunkshare, run at a terminal and through a pipe, over a table of files
// named "fichier": the seven lines, their bytes and their schedule.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct FileCase {
    const char* name;
    Kind kind;
    std::string_view content; // what "fichier" holds, for bytes and read_only
    std::string_view error; // the line on stderr
};

void PrintTo(const FileCase& file, std::ostream* os) { *os << file.name; }

using namespace std::string_view_literals;

const FileCase k_cases[] = {
    {"Text28", Kind::bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01", ""},
    {"ZeroBytes", Kind::bytes, "ab\0d\0fghijkl\0\0\0\0mnopqrstuvwx"sv, ""},
    {"NewlinesAndUtf8", Kind::bytes,
        "a\nbcd\xc3\xa9"
        "fg\n\n\n\nh\xc3\xa8\xc3\xa9ijklmnopqr",
        ""},
    {"ShortFile", Kind::bytes, "0123456789", ""},
    {"EmptyFile", Kind::bytes, "", ""},
    {"Missing", Kind::missing, "", "chunkshare: fichier: No such file or directory"},
    {"Directory", Kind::directory, "", "chunkshare: fichier: Is a directory"},
    {"ReadableNotWritable", Kind::read_only, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01",
        "chunkshare: fichier: Permission denied"},
    {"Fifo", Kind::fifo, "", ""},
    {"Sparse64GiB", Kind::sparse, "", ""},
};

// The text of each of the seven reads, in the order they are served.
std::vector<std::string> served_texts(std::string_view content)
{
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 7; ++i) {
        const std::size_t at = std::min(content.size(), i * 4);
        std::string_view chunk = content.substr(at, 4);
        texts.emplace_back(chunk.substr(0, chunk.find('\0')));
    }
    return texts;
}

struct Record {
    std::string_view label;
    std::string text;
};

// Which process gets the first read is up to the system, and so is which of
// the two first lines is written first; the other five follow the schedule.
std::vector<std::vector<Record>> possible_outputs(const std::vector<std::string>& t)
{
    std::vector<std::vector<Record>> all;
    const std::vector<Record> rest{
        {k_child, t[2]}, {k_parent, t[3]}, {k_child, t[4]}, {k_parent, t[5]}, {k_child, t[6]}};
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

// The bytes that reach the screen or the pipe; a terminal turns "\n" into "\r\n".
std::string shown(Mode mode, std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        if (c == '\n' && mode == Mode::terminal)
            out += '\r';
        out += c;
    }
    return out;
}

std::string render(Mode mode, const std::vector<Record>& records)
{
    std::string all;
    for (const Record& r : records)
        all += shown(mode, std::string(r.label) + r.text + "\n");
    return all;
}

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
constexpr double k_nominal[] = {0, 0, 4, 5, 8, 10, 12};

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

// Everything one finished run must show.
void check_run(Session& s, const Fixture& fx, pid_t child, long peak_kb)
{
    const FileCase& file = fx.file;
    const Mode mode = s.mode();
    SCOPED_TRACE(mode_name(mode));

    // Bytes: the whole of stdout is one of the possible outputs.
    const auto texts = served_texts(file.kind == Kind::bytes ? file.content : "");
    std::string error = file.error.empty() ? "" : shown(mode, std::string(file.error) + "\n");
    std::string out = s.out();
    if (mode == Mode::terminal) {
        ASSERT_EQ(out.substr(0, error.size()), error);
        out.erase(0, error.size());
        error.clear();
    }
    EXPECT_EQ(s.err(), error);
    const std::vector<Record>* matched = nullptr;
    const auto candidates = possible_outputs(texts);
    for (const auto& c : candidates)
        if (render(mode, c) == out)
            matched = &c;
    ASSERT_NE(matched, nullptr) << "unexpected stdout:\n"
                                << testing::PrintToString(out) << "\nfor example, expected:\n"
                                << testing::PrintToString(render(mode, candidates[0]));

    // Schedule: each line within its window, then the run ends at about 16 s.
    std::size_t end = s.out().size() - out.size();
    for (std::size_t i = 0; i < matched->size(); ++i) {
        end += render(mode, {(*matched)[i]}).size();
        const double at = arrival(s, end - 1);
        EXPECT_GE(at, k_nominal[i] - k_early) << "line " << i;
        EXPECT_LE(at, k_nominal[i] + k_late) << "line " << i;
    }
    EXPECT_GE(s.exit_at(), 16 - k_early);
    EXPECT_LE(s.exit_at(), 16 + k_late);
    EXPECT_EQ(describe(s.status()), "exited 1");

    // The parent collected its child, and nothing is left behind.
    errno = 0;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the child came back to the test uncollected";
    EXPECT_TRUE(s.wait_all_gone(1));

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
    pid_t terminal_child = -1;
    pid_t pipe_child = -1;
    while ((terminal_child < 0 || pipe_child < 0) && terminal.elapsed() < 2) {
        terminal_child = terminal.child_named("chunkshare");
        pipe_child = pipe.child_named("chunkshare");
        Session::wait_all_exit({&terminal, &pipe}, 0.01);
    }
    ASSERT_GT(terminal_child, 0);
    ASSERT_GT(pipe_child, 0);

    std::map<const Session*, long> peak_kb;
    if (file.kind == Kind::sparse) {
        Session::wait_all_exit({&terminal, &pipe}, 14 - terminal.elapsed());
        for (const Session* s : {&terminal, &pipe})
            for (const Proc& p : s->descendants())
                peak_kb[s] = std::max(peak_kb[s], p.vm_hwm_kb);
    }
    ASSERT_TRUE(Session::wait_all_exit({&terminal, &pipe}, 25));

    check_run(terminal, for_terminal, terminal_child, peak_kb[&terminal]);
    check_run(pipe, for_pipe, pipe_child, peak_kb[&pipe]);
}

INSTANTIATE_TEST_SUITE_P(Files, Chunkshare, testing::ValuesIn(k_cases),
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

    for (const Session* s : {&terminal, &pipe}) {
        const Mode mode = s->mode();
        SCOPED_TRACE(mode_name(mode));
        const std::string error = lines(mode, {"chunkshare: fork: Resource temporarily unavailable"});
        const std::string parent_lines =
            lines(mode, {"Hello père : ABCD", "Hello père : EFGH", "Hello père : IJKL"});
        EXPECT_EQ(s->out(), mode == Mode::terminal ? error + parent_lines : parent_lines);
        EXPECT_EQ(s->err(), mode == Mode::terminal ? "" : error);
        const auto timed = s->timed_lines();
        const double nominal[] = {0, 5, 10};
        const std::size_t first = mode == Mode::terminal ? 1 : 0;
        ASSERT_EQ(timed.size(), first + 3);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_GE(timed[first + i].at, nominal[i] - k_early);
            EXPECT_LE(timed[first + i].at, nominal[i] + k_late);
        }
        EXPECT_GE(s->exit_at(), 15 - k_early);
        EXPECT_LE(s->exit_at(), 15 + k_late);
        EXPECT_EQ(describe(s->status()), "exited 1");
    }
}

} // namespace
