// timeline's the command: run live under strace, refused and misused, ended by a
// signal, alone in its session, its man page.

#include "helpers.hpp"

namespace {

// The four signals of the handshake, between the two lanes, in order.
// The strace that timeline finds: as installed, one older than 5.3 that
// has no --seccomp-bpf, and one on a kernel that refuses it (strace then
// warns and traces without).  Each draws the same, and says nothing more.
struct Strace {
    const char* name;
    const char* script; // a strace before the real one on PATH; none for the real one alone
};

void PrintTo(const Strace& s, std::ostream* os) { *os << s.name; }

class TimelineStrace : public testing::TestWithParam<Strace> { };

TEST_P(TimelineStrace, ShowsSavechainsHandshake)
{
    TempDir dir;
    std::vector<std::string> env{k_no_leak_check};
    if (GetParam().script != nullptr) {
        write_file(dir.file("strace"), GetParam().script, 0755);
        env.push_back("PATH=" + dir.path() + ":/usr/bin:/bin");
    }
    Session s(Mode::pipe, {.argv = {PROGRAM_PATH, "--", SAVECHAIN_PATH}, .env = env});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.err(), "");
    const std::string lines =
        "Le travail est terminé\nSauvegarde des données en cours...\nSauvegarde terminée...\n\n";
    ASSERT_EQ(s.out().substr(0, lines.size()), lines) << "the program's own output comes first, unchanged";

    std::vector<std::string> arrows;
    for (const TimedLine& l : s.timed_lines()) {
        for (const char* sig : {"SIGQUIT", "SIGUSR2", "SIGINT", "SIGKILL"}) {
            if (l.text.find(std::string("─ ") + sig + " ─") == std::string::npos)
                continue; // not an arrow
            const bool to_parent = l.text.find("◀") != std::string::npos;
            const bool to_child = l.text.find("▶") != std::string::npos;
            arrows.push_back(std::string(sig) +
                (to_parent         ? " to the parent"
                        : to_child ? " to the child"
                                   : " ?"));
        }
    }
    const std::vector<std::string> handshake{
        "SIGQUIT to the parent", "SIGUSR2 to the child", "SIGINT to the parent", "SIGKILL to the child"};
    EXPECT_EQ(arrows, handshake);
}

INSTANTIATE_TEST_SUITE_P(Straces, TimelineStrace,
    testing::Values(Strace{"Installed", nullptr},
        Strace{"WithoutSeccompBpf",
            "#!/bin/sh\n"
            "for a; do\n"
            "  [ \"$a\" != --seccomp-bpf ] && continue\n"
            "  echo \"strace: unrecognized option '--seccomp-bpf'\" >&2; exit 1\n"
            "done\n"
            "exec /usr/bin/strace \"$@\"\n"},
        Strace{"SeccompBpfRefused",
            "#!/bin/sh\n"
            "for a; do\n"
            "  shift\n"
            "  if [ \"$a\" = --seccomp-bpf ]; then\n"
            "    echo 'strace: seccomp filter is requested but unavailable' >&2; continue\n"
            "  fi\n"
            "  set -- \"$@\" \"$a\"\n"
            "done\n"
            "exec /usr/bin/strace \"$@\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The drawing follows the command's output after a blank line, whether or
// not that output ended its last line.
TEST(TimelineLive, BeginsTheDrawingOnALineOfItsOwn)
{
    for (const auto& [command, output] :
        {std::pair{"printf x", "x\n\nRecorded with strace\n   time printf ("},
            std::pair{"printf 'x\\n'", "x\n\nRecorded with strace\n   time printf ("}}) {
        Session s(Mode::pipe,
            {.argv = {PROGRAM_PATH, "--strace", "--", "/bin/sh", "-c", std::string("exec ") + command},
                .env = {k_no_leak_check}});
        ASSERT_TRUE(s.wait_exit(20));
        EXPECT_EQ(s.out().substr(0, std::string_view(output).size()), output) << s.out();
    }
}

// --save keeps the trace that the drawing was made from, plain or
// compressed as its name asks, and --read draws it again the same; a
// compressed trace cut short is said to be cut, as a plain one is, and is
// drawn to where it stops.
TEST(TimelineSave, KeepsTheTraceThatReadDrawsAgain)
{
    for (const auto& [name, magic] :
        {std::pair{"t.trace", std::string()}, std::pair{"t.trace.zst", std::string("\x28\xb5\x2f\xfd")},
            std::pair{"t.trace.gz", std::string("\x1f\x8b")}}) {
        TempDir dir;
        const std::string saved = dir.file(name);
        Session live(Mode::pipe,
            {.argv = {PROGRAM_PATH, "--save", saved, "-o", dir.file("live.txt"), "--", "sh", "-c",
                 "echo hi | cat >/dev/null; sleep 0.1"},
                .env = {k_no_leak_check}});
        ASSERT_TRUE(live.wait_exit(20));
        EXPECT_EQ(live.output(), (Streams{"", ""})) << name;
        EXPECT_EQ(describe(live.status()), "exited 0");
        const std::string kept = read_file(saved);
        EXPECT_TRUE(magic.empty() ? std::isdigit(static_cast<unsigned char>(kept.front())) != 0
                                  : kept.starts_with(magic))
            << name;
        Session again(Mode::pipe, {.argv = {PROGRAM_PATH, "--read", saved, "-o", dir.file("read.txt")}});
        ASSERT_TRUE(again.wait_exit(10));
        EXPECT_EQ(again.output(), (Streams{"", ""})) << name;
        EXPECT_EQ(describe(again.status()), "exited 0");
        // The same rows; only a live run's heading says who recorded it.
        const std::string drawn = read_file(dir.file("live.txt"));
        EXPECT_TRUE(drawn.starts_with("Recorded with ")) << drawn;
        EXPECT_EQ(read_file(dir.file("read.txt")), drawn.substr(drawn.find('\n') + 1)) << name;

        // A longer trace, kept again as this name asks, its last bytes lost.
        Session longer(Mode::pipe,
            {.argv = {PROGRAM_PATH, "--read", std::string(FIXTURES_DIR) + "/make-jobs.trace", "--save", saved,
                 "-o", "/dev/null"}});
        ASSERT_TRUE(longer.wait_exit(10));
        const std::string whole = read_file(saved);
        write_file(dir.file("cut"), whole.substr(0, whole.size() - 8));
        Session cut(Mode::pipe, {.argv = {PROGRAM_PATH, "--read", dir.file("cut"), "--width", "80"}});
        ASSERT_TRUE(cut.wait_exit(10));
        EXPECT_TRUE(cut.err().starts_with(
            "timeline: " + dir.file("cut") + " ends in the middle of a line: the trace is incomplete\n"))
            << name << ": " << cut.err();
        EXPECT_TRUE(cut.out().starts_with("   time make (4)")) << name;
        EXPECT_EQ(describe(cut.status()), "exited 0");
        if (!magic.empty()) {
            // A whole stream, then bytes that are none: drawn whole, and said, as gunzip says it.
            write_file(dir.file("trailing"), whole + "garbage");
            Session trailing(Mode::pipe,
                {.argv = {PROGRAM_PATH, "--read", dir.file("trailing"), "-o", dir.file("trailing.txt")}});
            ASSERT_TRUE(trailing.wait_exit(10));
            EXPECT_EQ(trailing.output(),
                (Streams{"",
                    "timeline: " + dir.file("trailing") +
                        ": the bytes after its compressed stream are no "
                        "trace, and were not read\n"}))
                << name;
            EXPECT_EQ(describe(trailing.status()), "exited 0");
        }
        // zstd tells a damage in its last block; what came before it is drawn.
        if (magic != "\x28\xb5\x2f\xfd")
            continue;
        std::string damaged = whole;
        damaged[damaged.size() - 20] = static_cast<char>(damaged[damaged.size() - 20] ^ 0x55);
        write_file(dir.file("damaged"), damaged);
        Session broken(Mode::pipe, {.argv = {PROGRAM_PATH, "--read", dir.file("damaged"), "--width", "80"}});
        ASSERT_TRUE(broken.wait_exit(10));
        EXPECT_TRUE(broken.err().starts_with("timeline: " + dir.file("damaged") +
            ": not a zstd stream, or a damaged one\ntimeline: " + dir.file("damaged") +
            " ends in the middle of a line: the trace is incomplete\n"))
            << broken.err();
        EXPECT_TRUE(broken.out().starts_with("   time make (4)"));
        EXPECT_EQ(describe(broken.status()), "exited 0");
    }
}

// The critical path against the truth: a build of two steps, one 0.3 s
// and one 0.1 s, goes through the longer; delay the shorter by 0.5 s, and
// the path goes through it instead, its sleep 0.5 s longer, and the run
// by the 0.3 s that it now outlasts the other.
TEST(TimelineLive, CriticalPathGoesThroughTheStepThatWasDelayed)
{
    TempDir dir;
    write_file(dir.file("Makefile"), "all: a b\na:\n\tsleep 0.3\nb:\n\tsleep $(B)\n");
    // What the summary says of the run, and of the sleep it names.
    const auto run = [&](const std::string& b, const std::string& sleep) {
        Session s(Mode::pipe,
            {.argv = {PROGRAM_PATH, "-o", dir.file("drawing"), "--width", "200", "--summary", "--", "make",
                 "-s", "-j2", "-C", dir.path(), "B=" + b},
                .env = {k_no_leak_check}});
        EXPECT_TRUE(s.wait_exit(30));
        const std::string summary = read_file(dir.file("drawing"));
        std::smatch total;
        std::smatch slept;
        EXPECT_TRUE(std::regex_search(summary, total, std::regex("Critical path: ([0-9.]+) s")));
        const bool on_path = std::regex_search(
            summary, slept, std::regex("\\n  [0-9.]+ sleep " + sleep + " \\([0-9]+\\) sleeps, ([0-9.]+) s"));
        EXPECT_TRUE(on_path) << summary;
        return std::pair(std::stod(total[1]), on_path ? std::stod(slept[1]) : 0.0);
    };
    const auto [before, long_step] = run("0.1", "0.3");
    const auto [after, delayed_step] = run("0.6", "0.6");
    EXPECT_NEAR(long_step, 0.3, 0.1); // a loaded machine wakes a sleeper late
    EXPECT_NEAR(delayed_step, 0.6, 0.1);
    EXPECT_NEAR(after - before, 0.3, 0.25);
}

// The critical path against the truth: a writer held on a full pipe by a
// reader that sleeps 0.5 s before it reads waited for that reader, so the
// path goes through the reader's sleep, and the writer is let go by its read.
TEST(TimelineLive, CriticalPathGoesThroughTheReaderOfAFullPipe)
{
    TempDir dir;
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "-o", dir.file("drawing"), "--width", "200", "--summary", "--", "sh", "-c",
             "head -c 200000 /dev/zero | (sleep 0.5; cat >/dev/null)"},
            .env = {k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(30));
    const std::string summary = read_file(dir.file("drawing"));
    std::smatch slept;
    ASSERT_TRUE(std::regex_search(
        summary, slept, std::regex("\\n  [0-9.]+ sleep 0.5 \\([0-9]+\\) sleeps, ([0-9.]+) s")))
        << summary;
    EXPECT_NEAR(std::stod(slept[1]), 0.5, 0.1);
    EXPECT_TRUE(std::regex_search(summary,
        std::regex("\\n  [0-9.]+ head -c 200000 /dev/zero \\([0-9]+\\), woken by [^\\n]* through pipe 1,")))
        << summary;
}

// With -o and --json, stdout holds only the program's own lines; the JSON
// has the handshake as four flows between the right two processes, in
// order, and the child's 5-second sleep as a slice.
TEST(TimelineLive, WritesSavechainsRunForATraceViewer)
{
    TempDir dir;
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "-o", dir.file("drawing.txt"), "--json", dir.file("run.json"), "--",
             SAVECHAIN_PATH},
            .env = {k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.output(),
        (Streams{
            "Le travail est terminé\nSauvegarde des données en cours...\nSauvegarde terminée...\n", ""}));
    EXPECT_TRUE(std::regex_search(read_file(dir.file("drawing.txt")),
        std::regex("^Recorded with (BPF|strace)\n   time savechain \\(")));

    constexpr const char* k_flows = R"jq(.traceEvents as $e
        | ($e | map(select(.name == "process_name")) | map({key: (.pid | tostring),
            value: (.args.name | split(" ")[0])}) | from_entries) as $names
        | ($e | map(select(.cat == "signal" and .id != null)) | group_by(.id) | sort_by(.[0].ts) | .[]
            | "\(.[0].name) from \($names[.[0].pid | tostring]) to \($names[.[1].pid | tostring])"),
          ($e | map(select(.name == "sleep")) | .[]
            | "\($names[.pid | tostring]) sleeps \(.dur / 1e6 | floor) s"))jq";
    Session jq(Mode::pipe, {.argv = {"jq", "-r", k_flows, dir.file("run.json")}});
    ASSERT_TRUE(jq.wait_exit(10));
    EXPECT_EQ(jq.output(),
        (Streams{"SIGQUIT from child to savechain\n"
                 "SIGUSR2 from savechain to child\n"
                 "SIGINT from child to savechain\n"
                 "SIGKILL from savechain to child\n"
                 "child sleeps 5 s\n",
            ""}));
}

// When the text drawing is coloured, as GNU ls and grep decide it: auto
// means a terminal, NO_COLOR unset or empty, and TERM not dumb.
struct Colouring {
    const char* name;
    Mode mode;
    std::vector<std::string> env; // for env(1): "-u NAME" or "NAME=value"
    const char* option; // or ""
    bool coloured;
};

void PrintTo(const Colouring& c, std::ostream* os) { *os << c.name; }

class Colours : public testing::TestWithParam<Colouring> { };

TEST_P(Colours, FollowTheConventions)
{
    const Colouring& c = GetParam();
    std::vector<std::string> argv{"env", "-u", "NO_COLOR", "TERM=xterm"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.push_back(PROGRAM_PATH);
    if (*c.option != '\0')
        argv.emplace_back(c.option);
    argv.insert(argv.end(), {"--width", "80", "--read", FIXTURES_DIR "/selfsignal.trace"});
    Session s(c.mode, {.argv = argv});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.out().find("\x1b[") != std::string::npos, c.coloured) << s.out();
}

INSTANTIATE_TEST_SUITE_P(Cases, Colours,
    testing::Values(Colouring{"AutoAtATerminal", Mode::terminal, {}, "", true},
        Colouring{"AutoThroughAPipe", Mode::pipe, {}, "", false},
        Colouring{"NoColorSet", Mode::terminal, {"NO_COLOR=1"}, "", false},
        Colouring{"NoColorEmpty", Mode::terminal, {"NO_COLOR="}, "", true},
        Colouring{"DumbTerminal", Mode::terminal, {"TERM=dumb"}, "", false},
        Colouring{"AutoAsked", Mode::terminal, {}, "--color=auto", true},
        Colouring{"AlwaysThroughAPipe", Mode::pipe, {}, "--color=always", true},
        Colouring{"AlwaysOverNoColor", Mode::pipe, {"NO_COLOR=1"}, "--color=always", true},
        Colouring{"BareColorIsAlways", Mode::pipe, {}, "--color", true},
        Colouring{"NeverAtATerminal", Mode::terminal, {}, "--color=never", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The recording command line that --help ends with, for "{record}" in a row.
std::string with_record_line(std::string text)
{
    static const std::string line = [] {
        Session s(Mode::pipe, {.argv = {PROGRAM_PATH, "--help"}});
        EXPECT_TRUE(s.wait_exit(10));
        std::string help = s.out();
        help.pop_back();
        help = help.substr(help.rfind('\n') + 1);
        return help.substr(help.find_first_not_of(' '));
    }();
    if (const auto at = text.find("{record}"); at != std::string::npos)
        text.replace(at, 8, line);
    return text;
}

// The man page gives the recording command line that --help prints, which
// is the one a live run uses.
TEST(TimelineManPage, GivesTheRecordingCommandLine)
{
    std::string page = read_file(MAN_PAGE);
    for (const auto& [escape, text] : {std::pair{"\\-", "-"}, std::pair{"\\(aq", "'"}})
        for (auto at = page.find(escape); at != std::string::npos; at = page.find(escape, at + 1))
            page.replace(at, std::string_view(escape).size(), text);
    std::string line = "\n";
    line += with_record_line("{record}");
    line += '\n';
    EXPECT_NE(page.find(line), std::string::npos);
}

// A live run of an 80-column drawing runs the strace line that --help gives.
TEST(TimelineLive, RecordsWithTheLineThatHelpGives)
{
    TempDir dir;
    write_file(dir.file("strace"),
        "#!/bin/sh\nfor a; do [ \"$a\" = -o ] && break; printf '%s\\n' \"$a\"; done >" + dir.file("args") +
            "\nexec /usr/bin/strace \"$@\"\n",
        0755);
    Session s(Mode::pipe,
        {.argv = {PROGRAM_PATH, "--strace", "--width", "80", "-o", "/dev/null", "--", "true"},
            .env = {k_no_leak_check, "PATH=" + dir.path() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(describe(s.status()), "exited 0") << s.err();
    std::string help = with_record_line("{record}");
    help = help.substr(0, help.find(" -o TRACE"));
    std::string ran = read_file(dir.file("args"));
    std::replace(ran.begin(), ran.end(), '\n', ' ');
    std::erase(help, '\'');
    EXPECT_EQ("strace " + ran, help + " ");
}

// Each option that --help lists has its entry in the man page, and the page
// has no entry for an option that timeline does not know.
TEST(TimelineManPage, DescribesEachOptionOfHelp)
{
    Session s(Mode::pipe, {.argv = {PROGRAM_PATH, "--help"}});
    ASSERT_TRUE(s.wait_exit(10));
    std::set<std::string> listed;
    const std::regex option("\n  (--?[a-z]+)");
    const std::string help = s.out();
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        listed.insert((*it)[1]);
    std::string page = read_file(MAN_PAGE);
    std::set<std::string> described;
    const std::regex entry("\n\\.TP\n\\.B[IR]? (\\\\-\\\\?-?[a-z]+)");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), entry); it != std::sregex_iterator(); ++it)
        described.insert(std::regex_replace((*it)[1].str(), std::regex("\\\\-"), "-"));
    EXPECT_EQ(described, listed);
}

struct Misuse {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    Streams output;
    const char* status;
};

void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

std::vector<Misuse> misuses()
{
    return
    {
        {"MissingTrace", {PROGRAM_PATH, "--read", "/nonexistent/trace"}, {},
            {"", "timeline: /nonexistent/trace: No such file or directory\n"}, "exited 2"},
            // A trace that begins as zstd's do, and is no zstd stream.
            {"CompressedTraceThatIsNone", {PROGRAM_PATH, "--read", FIXTURES_DIR "/../not-zstd.trace.zst"}, {},
                {"",
                    "timeline: " FIXTURES_DIR
                    "/../not-zstd.trace.zst: not a zstd stream, or a damaged one\n"},
                "exited 2"},
            {"NoCommand", {PROGRAM_PATH}, {},
                {"", "timeline: give either -- COMMAND or --read TRACE (see --help)\n"}, "exited 2"},
            // Without strace the command still runs, and its status is still given,
            // with SIGINT and SIGQUIT as timeline found them.
            {"NoStrace",
                {PROGRAM_PATH, "--strace", "--", "/bin/sh", "-c",
                    "echo ran; /bin/grep SigIgn /proc/$$/status; exit 3"},
                {"PATH=/nonexistent"},
                {"ran\nSigIgn:\t0000000000000000\n",
                    "timeline: strace is missing or cannot trace here; running /bin/sh without a timeline\n"},
                "exited 3"},
            // As a shell says it: 127 for no such command, 126 for one that cannot run.
            {"CommandNotFound", {PROGRAM_PATH, "--", "no-such-command"}, {},
                {"", "timeline: no-such-command: command not found\n"}, "exited 127"},
            // Without "--", the first word that is no option is the command, and
            // what follows it is its own: "-x" here is not timeline's.
            {"CommandWithoutDashes", {PROGRAM_PATH, "--width", "80", "no-such-command", "-x"}, {},
                {"", "timeline: no-such-command: command not found\n"}, "exited 127"},
            {"CommandNotAFile", {PROGRAM_PATH, "--", "/nonexistent/cmd"}, {},
                {"", "timeline: /nonexistent/cmd: No such file or directory\n"}, "exited 127"},
            {"CommandNotExecutable", {PROGRAM_PATH, "--", FIXTURES_DIR "/pipe.trace"}, {},
                {"", "timeline: " FIXTURES_DIR "/pipe.trace: Permission denied\n"}, "exited 126"},
            {"CommandIsAFolder", {PROGRAM_PATH, "--", "/tmp"}, {}, {"", "timeline: /tmp: Is a directory\n"},
                "exited 126"},
            // A script whose "#!" names no file fails as if it were not there.
            {"ScriptWithAMissingInterpreter", {PROGRAM_PATH, "--", FIXTURES_DIR "/../missing-interpreter"},
                {},
                {"",
                    "timeline: " FIXTURES_DIR
                    "/../missing-interpreter: /nonexistent/sh: bad interpreter: No such file or directory\n"},
                "exited 127"},
            // A script without "#!" is no program to the kernel: refused, with either recorder.
            {"ScriptWithoutAnInterpreterLine", {PROGRAM_PATH, "--", FIXTURES_DIR "/../no-interpreter-line"},
                {}, {"", "timeline: " FIXTURES_DIR "/../no-interpreter-line: Exec format error\n"},
                "exited 126"},
#if TIMELINE_HAS_BPF
            {"ScriptWithoutAnInterpreterLineUnderBpf",
                {PROGRAM_PATH, "--bpf", "--", FIXTURES_DIR "/../no-interpreter-line"}, {},
                {"", "timeline: " FIXTURES_DIR "/../no-interpreter-line: Exec format error\n"}, "exited 126"},
#endif
            {"OnlyANameThatNoProcessHas",
                {PROGRAM_PATH, "--only", "nosuch", "--only", "42", "--read",
                    std::string(FIXTURES_DIR) + "/selfsignal.trace"},
                {}, {"", "timeline: no process matches nosuch or 42\n"}, "exited 1"},
            // The SVG's folder is checked before the command runs: it prints nothing.
            {"SvgIntoAMissingFolder", {PROGRAM_PATH, "--svg", "/nonexistent/x.svg", "--", "echo", "ran"}, {},
                {"", "timeline: --svg /nonexistent/x.svg: No such file or directory\n"}, "exited 2"},
            {"ReadAFolder", {PROGRAM_PATH, "--read", "/tmp"}, {}, {"", "timeline: /tmp: Is a directory\n"},
                "exited 2"},
            {"ReadAnEmptyFile", {PROGRAM_PATH, "--read", "/dev/null"}, {},
                {"", "timeline: /dev/null: holds no strace line; record a trace with: {record}\n"},
                "exited 2"},
            {"ReadSomethingElse", {PROGRAM_PATH, "--read", FIXTURES_DIR "/pipe.txt"}, {},
                {"",
                    "timeline: " FIXTURES_DIR
                    "/pipe.txt: holds no strace line; record a trace with: {record}\n"},
                "exited 2"},
            {"ReadATraceWithoutPidsOrTimes", {PROGRAM_PATH, "--read", FIXTURES_DIR "/../bare.trace"}, {},
                {"",
                    "timeline: " FIXTURES_DIR
                    "/../bare.trace: recorded without -f and -ttt; record it with: {record}\n"},
                "exited 2"},
            {"WidthWithTrailingText", {PROGRAM_PATH, "--width", "30abc", "--read", "/dev/null"}, {},
                {"", "timeline: --width: not a number: 30abc\n"}, "exited 2"},
            {"WidthTooLarge", {PROGRAM_PATH, "--width", "4294967316", "--read", "/dev/null"}, {},
                {"", "timeline: --width: 4294967316 is more than 10000 columns\n"}, "exited 2"},
            {"WidthNotANumber", {PROGRAM_PATH, "--width", "abc", "--read", "/dev/null"}, {},
                {"", "timeline: --width: not a number: abc\n"}, "exited 2"},
            {"WidthTooSmall", {PROGRAM_PATH, "--width", "19", "--read", "/dev/null"}, {},
                {"", "timeline: --width: 19 is less than 20 columns\n"}, "exited 2"},
            {"ReadATraceCutShort", {PROGRAM_PATH, "--read", FIXTURES_DIR "/../cut.trace"}, {},
                {"   time true (7)\n"
                 "─────── ────────\n"
                 "  0.000 │ exec true\n"
                 "  0.000 │ still running\n",
                    "timeline: " FIXTURES_DIR
                    "/../cut.trace ends in the middle of a line: the trace is incomplete\n"
                    "timeline: 1 line of " FIXTURES_DIR
                    "/../cut.trace could not be read, the first at line 2\n"},
                "exited 0"},
            {"WidthWithoutAValue", {PROGRAM_PATH, "--read", "/dev/null", "--width"}, {},
                {"", "timeline: --width: needs a value (see --help)\n"}, "exited 2"},
            // "--" ends the options: it is no option's value.
            {"OnlyGivenTheEndOfOptions", {PROGRAM_PATH, "--only", "--", "true"}, {},
                {"", "timeline: --only: needs a value (see --help)\n"}, "exited 2"},
            // The first word that is no option starts the command, as for strace.
            {"CommandWithoutDashesBesideATrace", {PROGRAM_PATH, "--read", "/dev/null", "true", "--all"}, {},
                {"", "timeline: give either -- COMMAND or --read TRACE (see --help)\n"}, "exited 2"},
            {"ColorNeitherAutoAlwaysNorNever", {PROGRAM_PATH, "--color=sometimes", "--read", "/dev/null"}, {},
                {"", "timeline: --color: sometimes is not auto, always or never\n"}, "exited 2"},
            {"UnknownOption", {PROGRAM_PATH, "--bogus", "--read", "/dev/null"}, {},
                {"", "timeline: unknown option: --bogus (see --help)\n"}, "exited 2"},
            {"UnknownShortOption", {PROGRAM_PATH, "-x", "--", "true"}, {},
                {"", "timeline: unknown option: -x (see --help)\n"}, "exited 2"},
            {"WidthGivenTheEndOfOptions", {PROGRAM_PATH, "--width", "--", "true"}, {},
                {"", "timeline: --width: needs a value (see --help)\n"}, "exited 2"},
            {"AllWithAValue", {PROGRAM_PATH, "--all=yes", "--read", "/dev/null"}, {},
                {"", "timeline: --all: takes no value (see --help)\n"}, "exited 2"},
            // As for the SVG, the other drawings' files are opened before anything runs.
            {"JsonIntoAMissingFolder", {PROGRAM_PATH, "--json=/nonexistent/x.json", "--", "echo", "ran"}, {},
                {"", "timeline: --json /nonexistent/x.json: No such file or directory\n"}, "exited 2"},
            {"OutputIntoAMissingFolder", {PROGRAM_PATH, "-o", "/nonexistent/x.txt", "--", "echo", "ran"}, {},
                {"", "timeline: -o /nonexistent/x.txt: No such file or directory\n"}, "exited 2"},
            // Each drawing says the same of the same fault, wherever in it the write failed.
            {"OutputToAFullDevice",
                {PROGRAM_PATH, "-o", "/dev/full", "--read", std::string(FIXTURES_DIR) + "/selfsignal.trace"},
                {}, {"", "timeline: /dev/full: No space left on device\n"}, "exited 1"},
            {"SvgToAFullDevice",
                {PROGRAM_PATH, "-o", "/dev/null", "--svg", "/dev/full", "--read",
                    std::string(FIXTURES_DIR) + "/selfsignal.trace"},
                {}, {"", "timeline: /dev/full: No space left on device\n"}, "exited 1"},
            {"JsonToAFullDevice",
                {PROGRAM_PATH, "-o", "/dev/null", "--json", "/dev/full", "--read",
                    std::string(FIXTURES_DIR) + "/selfsignal.trace"},
                {}, {"", "timeline: /dev/full: No space left on device\n"}, "exited 1"},
            // What the user gave is shown as the drawings show text: no newline
            // or escape sequence of theirs reaches the terminal.
            {"OnlyANameWithControls",
                {PROGRAM_PATH, "--only", "a\nb\x1b[31m", "--read",
                    std::string(FIXTURES_DIR) + "/selfsignal.trace"},
                {}, {"", "timeline: no process matches a↵b␛[31m\n"}, "exited 1"},
            {"Version", {PROGRAM_PATH, "--version"}, {},
                {std::string("timeline (procpair) ") + PROCPAIR_VERSION +
                        // The test command installs every library; --bpf needs the kernel's BTF too.
                        (TIMELINE_HAS_BPF
                                ? "\nwith: .zst traces (libzstd), .gz traces (zlib), --bpf "
                                  "(libbpf), --otlp to a collector (libcurl)\nwithout: "
                                  "none\n"
                                : "\nwith: .zst traces (libzstd), .gz traces (zlib), --otlp to a collector "
                                  "(libcurl)\nwithout: --bpf (needs libbpf-dev, clang and bpftool)\n"),
                    ""},
                "exited 0"},
    };
}

class TimelineMisuse : public testing::TestWithParam<Misuse> { };

TEST_P(TimelineMisuse, SaysWhatIsWrongInOneLine)
{
    const Misuse& m = GetParam();
    Session s(Mode::pipe, {.argv = m.argv, .env = m.env});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{m.output.out, with_record_line(m.output.err)}));
    EXPECT_EQ(describe(s.status()), m.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineMisuse, testing::ValuesIn(misuses()),
    [](const auto& info) { return std::string(info.param.name); });

// An output that would destroy a file is refused before any file is
// opened for writing, and before the command runs: the trace being read,
// one file named for two drawings, the file that stdout is, or a FIFO that
// no process reads (whose open would wait for ever).  Run in a folder with
// a trace `p.trace`, a file `kept.txt` and a FIFO `fifo`, all as they were
// after; `x` is never made.
struct Refusal {
    const char* name;
    std::string command; // for sh -c, in that folder
    const char* err;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

constexpr const char* k_timeline = PROGRAM_PATH " ";

class TimelineRefuses : public testing::TestWithParam<Refusal> { };

TEST_P(TimelineRefuses, ToDestroyAFile)
{
    const Refusal& r = GetParam();
    TempDir dir;
    const std::string trace = read_file(FIXTURES_DIR "/selfsignal.trace");
    write_file(dir.file("p.trace"), trace);
    write_file(dir.file("kept.txt"), "kept\n");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    Session s(Mode::pipe, {.argv = {"/bin/sh", "-c", r.command}, .cwd = dir.path()});
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(s.output(), (Streams{"", r.err}));
    EXPECT_EQ(describe(s.status()), "exited 2");
    EXPECT_EQ(read_file(dir.file("p.trace")), trace);
    EXPECT_EQ(read_file(dir.file("kept.txt")), "kept\n");
    EXPECT_NE(access(dir.file("x").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineRefuses,
    testing::Values(Refusal{"TextOverTheTrace", std::string(k_timeline) + "--read p.trace -o p.trace",
                        "timeline: -o p.trace: is the trace being read\n"},
        Refusal{"SvgOverTheTrace", std::string(k_timeline) + "--read p.trace --svg ./p.trace",
            "timeline: --svg ./p.trace: is the trace being read\n"},
        Refusal{"SvgAndJsonIntoOneFile", std::string(k_timeline) + "--read p.trace --svg x --json ./x",
            "timeline: --json ./x: is also the file of --svg\n"},
        Refusal{"TextAndSvgIntoOneFile",
            std::string(k_timeline) + "--read p.trace -o kept.txt --svg kept.txt",
            "timeline: --svg kept.txt: is also the file of -o\n"},
        // A symlink to a file not made yet names that file.
        Refusal{"SvgThroughALinkToTheText",
            "ln -s x x.link && exec " + std::string(k_timeline) + "--read p.trace -o x --svg x.link",
            "timeline: --svg x.link: is also the file of -o\n"},
        Refusal{"TextIntoTheFileOfStdout",
            "exec " + std::string(k_timeline) + "-o /dev/stdout -- touch x >>kept.txt",
            "timeline: -o /dev/stdout: is also timeline's standard output\n"},
        Refusal{"SvgIntoTheFileOfStdout",
            "exec " + std::string(k_timeline) + "--read p.trace --svg /dev/stdout >>kept.txt",
            "timeline: --svg /dev/stdout: is also timeline's standard output\n"},
        Refusal{"SavedOverTheTrace", std::string(k_timeline) + "--read p.trace --save ./p.trace",
            "timeline: --save ./p.trace: is the trace being read\n"},
        Refusal{"TextOverTheTraceComparedWith",
            std::string(k_timeline) + "--compare p.trace -o p.trace -- touch x",
            "timeline: -o p.trace: is the trace compared with\n"},
        Refusal{"SvgIntoAFifoThatNoOneReads", std::string(k_timeline) + "--svg fifo -- touch x",
            "timeline: --svg fifo: no process reads this FIFO\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that signals its own group reaches its own job, not timeline,
// which draws it and gives the command's status.  In a PID namespace and a
// session of its own, so that the signal reaches nothing else.
TEST(TimelineLive, SurvivesACommandThatSignalsItsOwnGroup)
{
    if (const auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    const std::string command = std::string("setsid -w ") + PROGRAM_PATH +
        " -- sh -c 'trap \"\" TERM; sleep 0.3 & kill -TERM 0; wait'; echo \"status $?\"";
    Session s(Mode::pipe,
        {.argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c", command},
            .env = {k_no_leak_check}});
    ASSERT_TRUE(s.wait_exit(20));
    EXPECT_EQ(describe(s.status()), "exited 0");
    EXPECT_EQ(s.err(), "");
    EXPECT_NE(s.out().find("│ SIGTERM to its group"), std::string::npos) << s.out();
    EXPECT_NE(s.out().find("│ SIGTERM ignored"), std::string::npos) << s.out();
    EXPECT_TRUE(s.out().ends_with("│ exits 0\nstatus 0\n")) << s.out();
}

// What timeline does with the job it runs when timeline itself is cut
// short, or the command ends badly: each in a session of its own in a PID
// namespace, with a shell as its PID 1, in a scratch folder.  $T is
// timeline, $F the recorded traces.  A script that exits 77 cannot run here
// (a tmpfs of its own, or BPF).
struct Alone {
    const char* name;
    const char* script;
    const char* out;
    const char* err; // what stderr starts with
};

void PrintTo(const Alone& a, std::ostream* os) { *os << a.name; }

class TimelineAlone : public testing::TestWithParam<Alone> { };

TEST_P(TimelineAlone, EndsAsItsJobDid)
{
    if (const auto why = pid_namespace_unavailable())
        GTEST_SKIP() << *why;
    const Alone& a = GetParam();
    TempDir dir;
    write_file(dir.file("script"), a.script);
    Session s(Mode::pipe,
        {.argv = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
             "setsid -w sh script"},
            .env = {k_no_leak_check, std::string("T=") + PROGRAM_PATH, std::string("F=") + FIXTURES_DIR},
            .cwd = dir.path()});
    ASSERT_TRUE(s.wait_exit(30));
    if (WIFEXITED(s.status()) && WEXITSTATUS(s.status()) == 77)
        GTEST_SKIP() << "this machine does not permit a tmpfs of the test's own, or BPF";
    EXPECT_EQ(s.out(), a.out);
    EXPECT_TRUE(s.err().starts_with(a.err)) << s.err();
    EXPECT_EQ(describe(s.status()), "exited 0");
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineAlone,
    testing::Values(
        // A command that a signal ends ends timeline by the same signal,
        // whichever it is, as a shell's job would.
        Alone{"EndsBySegvAsTheCommandDid",
            R"sh(perl -e 'system @ARGV; print "signal ", $? & 127, "\n"' "$T" -o /dev/null -- sh -c 'kill -SEGV $$')sh",
            "signal 11\n", ""},
        // SIGKILL gives timeline no time to pass anything on: its watcher
        // ends the job, which would go on untraced.
        Alone{"KilledTakesItsJobAlong",
            R"sh("$T" -o /dev/null -- sh -c 'echo started; sleep 30; echo still' >out.txt & t=$!
until grep -q started out.txt; do sleep 0.05; done
kill -KILL $t
for i in $(seq 200); do ps -e -o comm= | grep -qx sleep || break; sleep 0.05; done
cat out.txt; echo "$(ps -e -o comm= | grep -cx sleep)")sh",
            "started\n0\n", ""},
        // A stopped command acts on nothing passed on to it until it is
        // continued: timeline continues it, as a shell does.
        Alone{"PassesASignalOnToAStoppedCommand",
            R"sh("$T" -o /dev/null -- sh -c 'kill -STOP $$; echo never' & t=$!
sleep 0.5
kill -TERM $t
wait $t
echo "status $?")sh",
            "status 143\n", ""},
        // A command in a PID namespace of its own numbers its children there;
        // each is still the one process, with either recorder.
        Alone{"FollowsAPidNamespaceOfTheCommand",
            R"sh("$T" --summary -o out.txt -- unshare --pid --fork sh -c 'sleep 0.2'
echo "status $?"
grep -c 'still running\|child (' out.txt
grep -o 'sleep 0.2 ([0-9]*) sleeps, 0.2' out.txt | sed 's/([0-9]*)/(N)/')sh",
            "status 0\n0\nsleep 0.2 (N) sleeps, 0.2\n", ""},
        Alone{"FollowsAPidNamespaceOfTheCommandUnderBpf",
            R"sh("$T" --bpf -o /dev/null -- true 2>/dev/null || exit 77
"$T" --bpf --summary -o out.txt -- unshare --pid --fork sh -c 'sleep 0.2'
echo "status $?"
grep -c 'still running\|child (' out.txt
grep -o 'sleep 0.2 ([0-9]*) sleeps, 0.2' out.txt | sed 's/([0-9]*)/(N)/')sh",
            "status 0\n0\nsleep 0.2 (N) sleeps, 0.2\n", ""},
        // A disk that fills as the drawings are written: each says so, and
        // each file that was there stays whole, with nothing left beside it.
        Alone{"FullDiskKeepsTheOldFiles",
            R"sh(mkdir small && mount -t tmpfs -o size=64k tmpfs small || exit 77
for f in out.txt out.svg out.json kept.trace; do echo old >small/$f; done
head -c 1M /dev/zero >small/fill 2>/dev/null
"$T" --read "$F/make-jobs.trace" -o small/out.txt --svg small/out.svg --json small/out.json
echo "status $?"
"$T" --save small/kept.trace -o /dev/null -- sh -c 'echo ran' 2>/dev/null
echo "status $?"
cat small/out.txt small/out.svg small/out.json small/kept.trace; ls -A small | grep -c timeline- || true)sh",
            "status 1\nran\nstatus 1\nold\nold\nold\nold\n0\n",
            "timeline: small/out.txt: No space left on device\n"
            "timeline: small/out.svg: No space left on device\n"
            "timeline: small/out.json: No space left on device\n"},
        // Where nothing is drawn, no output is touched; an OLD that cannot be
        // compared is refused before the command runs.
        Alone{"NothingDrawnTouchesNoOutput",
            R"sh(echo hello >not.trace; : >empty.trace
echo old >old.txt; echo old >old.svg
"$T" --read not.trace -o old.txt --svg old.svg 2>/dev/null
echo "status $?"
"$T" --compare empty.trace -o old.txt -- sh -c 'echo ran' 2>/dev/null
echo "status $?"
cat old.txt old.svg; ls -A | grep -c timeline- || true)sh",
            "status 2\nstatus 2\nold\nold\n0\n", ""},
        // A FIFO's reader that leaves early: said, exit 1, the other outputs whole.
        Alone{"FifoReaderLeavesEarly",
            R"sh(mkfifo f
exec 3<>f
"$T" --svg f -o out.txt --json out.json -- sleep 1 3<&- & t=$!
sleep 0.3
exec 3<&-
wait $t
echo "status $?"
grep -c 'exits 0' out.txt; tail -c 3 out.json)sh",
            "status 1\n1\n}}\n", "timeline: f: Broken pipe\n"},
        // Each failure is named by its own cause, not by a stale errno.
        Alone{"StdoutOnAFullDevice",
            R"sh("$T" --read "$F/selfsignal.trace" >/dev/full
echo "status $?")sh",
            "status 1\n", "timeline: stdout: No space left on device\n"},
        Alone{"SvgToAPipeWithoutRoomInTmpdir",
            R"sh(TMPDIR=/nonexistent "$T" --read "$F/selfsignal.trace" -o /dev/null --svg /dev/stdout | wc -c)sh",
            "0\n",
            "timeline: --svg /dev/stdout: no room for its rows in $TMPDIR: No such file or directory\n"},
        // A trace that does not fit in $TMPDIR cannot be drawn whole: exit 1.
        Alone{"SpoolThatFillsUp",
            R"sh(mkdir spool && mount -t tmpfs -o size=16k tmpfs spool || exit 77
TMPDIR=$PWD/spool "$T" -o /dev/null -- sh -c 'for i in $(seq 3000); do echo line; done' >/dev/null
echo "status $?")sh",
            "status 1\n", "timeline: the trace is incomplete: $TMPDIR: No space left on device\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A Ctrl-C, or a SIGTERM from outside, ends the command; timeline draws what
// was traced, then ends by the same signal, as its job did.  Nothing stays.
struct Ending {
    const char* name;
    Mode mode;
    int signo; // 0: Ctrl-C, typed or sent to the group as a shell does
    const char* note; // the command's end, in the drawing
    const char* status;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class TimelineEnded : public testing::TestWithParam<Ending> { };

TEST_P(TimelineEnded, EndsTheCommandAndStillDraws)
{
    const Ending& e = GetParam();
    Session s(e.mode, {.argv = {PROGRAM_PATH, "--", "sleep", "30"}, .env = {k_no_leak_check, "NO_COLOR=1"}});
    ASSERT_TRUE(s.wait_child("sleep", 10));
    s.run_for(0.3); // past the exec, into the sleep
    if (e.signo == 0)
        s.interrupt();
    else
        kill(s.pid(), e.signo);
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(describe(s.status()), e.status);
    EXPECT_NE(s.out().find(e.note), std::string::npos) << s.out();
    EXPECT_TRUE(s.wait_all_gone(5));
}

// A Ctrl-C at once, while timeline checks that strace works or as the
// command starts, ends timeline by SIGINT; the command does not go on untraced.
TEST(TimelineLive, EndsAtACtrlCAtOnce)
{
    Session s(
        Mode::pipe, {.argv = {PROGRAM_PATH, "--", "sleep", "30"}, .env = {k_no_leak_check, "NO_COLOR=1"}});
    s.interrupt();
    ASSERT_TRUE(s.wait_exit(10));
    EXPECT_EQ(describe(s.status()), "killed by SIGINT");
    EXPECT_EQ(s.err(), "");
    EXPECT_TRUE(s.wait_all_gone(5));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimelineEnded,
    testing::Values(Ending{"CtrlCAtATerminal", Mode::terminal, 0, "│ killed by SIGINT", "killed by SIGINT"},
        Ending{"CtrlCThroughAPipe", Mode::pipe, 0, "│ killed by SIGINT", "killed by SIGINT"},
        Ending{"SigtermFromOutside", Mode::pipe, SIGTERM, "│ killed by SIGTERM", "killed by SIGTERM"},
        Ending{"SighupFromOutside", Mode::terminal, SIGHUP, "│ killed by SIGHUP", "killed by SIGHUP"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
