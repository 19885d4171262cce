// timeline's the text drawing: notes, wraps, escapes and colours, and every recorded
// trace drawn byte for byte.

#include "helpers.hpp"

namespace {

class TextFixture : public RecordedTrace { };

// Times and sizes are written as printf's "%.*f" writes them, ties and
// values just off a tie included, and so are values too large or too
// precise for a short way.
TEST(TimelineDrawing, WritesFixedDecimalsAsToCharsDoes)
{
    for (const double value : {0.0, -0.0, 0.5, 1.5, 2.5, 0.0005, 0.0015, 0.00049999, 0.125, 4.096, 999.9999,
             1000.0005, 123456.789, 999999999.5, 1e9, 1e15, 1e-300, -1.25})
        for (int decimals = 0; decimals <= 7; ++decimals) {
            std::array<char, 400> digits{};
            const auto end = std::to_chars(
                digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed, decimals)
                                 .ptr;
            std::string text;
            timeline::append_fixed(text, value, decimals);
            EXPECT_EQ(text, std::string(digits.data(), end)) << value << " to " << decimals;
        }
}

// A signal to a process that --only leaves out is a note at its sending,
// no arrow to a lane that is not there, and no wider than the drawing.
TEST(TimelineDrawing, SaysASignalWentToAProcessLeftOut)
{
    const auto trace =
        timeline::read_trace("4  1.000000 execve(\"/bin/savechain\", [\"savechain\"], 0x1) = 0\n"
                             "4  1.001000 clone(flags=SIGCHLD) = 5\n"
                             "4  1.002000 rt_sigsuspend([], 8 <unfinished ...>\n"
                             "5  1.100000 kill(4, SIGQUIT) = 0\n"
                             "5  1.199000 exit_group(0) = ?\n"
                             "5  1.199500 +++ exited with 0 +++\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 20, .colour = false}, {.only = {"5"}}).text,
        "   time child (5)\n"
        "─────── ─────────\n"
        "  0.100 │ ▶ SIGQUIT\n"
        "        │ to savecha\n"
        "        │ in, pid 4\n"
        "  0.200 │ exits 0\n");
}

// A trace that stops while a process waits is drawn to its end, and the
// lane says so.
TEST(TimelineDrawing, MarksAProcessStillRunningWhenTheTraceStops)
{
    const auto trace =
        timeline::read_trace("20  1.000000 execve(\"/bin/selfsignal\", [\"selfsignal\"], 0x1) = 0\n"
                             "20  1.001000 clone(flags=SIGCHLD) = 21\n"
                             "20  1.002000 +++ exited with 0 +++\n"
                             "21  1.002500 rt_sigsuspend([], 8 <unfinished ...>\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 60, .colour = false}).text,
        "   time selfsignal (20)           child (21)\n"
        "─────── ───────────────           ──────────\n"
        "  0.000 │ exec selfsignal\n"
        "  0.001 ├───────── fork ──────────▶\n"
        "  0.002 │ exits 0                 │ waits for a signal\n"
        "  0.002                           │ still running\n");
}

// timeout signals its child again once it has ended, before collecting it:
// the call succeeds, nothing arrives, and the sender's note says so.
TEST(TimelineDrawing, SaysASignalWentToAProcessThatHadEnded)
{
    const auto trace = timeline::read_trace(
        "10  1.000000 execve(\"/bin/timeout\", [\"timeout\"], 0x1) = 0\n"
        "10  1.001000 clone(flags=SIGCHLD) = 11\n"
        "11  1.002000 +++ killed by SIGTERM +++\n"
        "10  1.003000 kill(11, SIGCONT) = 0\n"
        "10  1.004000 wait4(11, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM}], WNOHANG, NULL) = 11\n"
        "10  1.005000 +++ exited with 124 +++\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 72, .colour = false}).text,
        "   time timeout (10)                            child (11)\n"
        "─────── ────────────                            ──────────\n"
        "  0.000 │ exec timeout\n"
        "  0.001 ├──────────────── fork ─────────────────▶\n"
        "  0.002 │                                       │ killed by SIGTERM\n"
        "  0.003 │ SIGCONT to 11, which has ended\n"
        "  0.004 │ collects 11 (killed by SIGTERM)\n"
        "  0.005 │ exits 124\n");
}

// A lane's notes keep the order of its calls: a signal whose delivery
// came after its sender's next call began is drawn before that call; and a
// sleep that a signal ended early says how much of what it asked it slept,
// and which signal interrupted it.
TEST(TimelineDrawing, KeepsEachLanesOwnOrder)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"10  1.000000 execve(\"/bin/sh\", [\"sh\"], 0x1) = 0\n"
         "10  1.001000 clone(flags=SIGCHLD) = 11\n"
         "11  1.001500 rt_sigsuspend([], 8 <unfinished ...>\n"
         "10  1.100000 kill(11, SIGTERM) = 0\n"
         "10  1.100200 wait4(11,  <unfinished ...>\n"
         "11  1.100500 <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler)\n"
         "11  1.100500 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=10, si_uid=0} ---\n"
         "11  1.100900 +++ killed by SIGTERM +++\n"
         "10  1.101000 <... wait4 resumed>[{WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM}], 0, NULL) = 11\n"
         "10  1.102000 +++ exited with 0 +++\n",
            "   time sh (10)                         child (11)\n"
            "─────── ───────                         ──────────\n"
            "  0.000 │ exec sh\n"
            "  0.001 ├──────────── fork ─────────────▶\n"
            "  0.002 │                               │ waits for a signal\n"
            "  0.100 ├─────────── SIGTERM ───────────▶\n"
            "  0.100 │ waits for its child           │\n"
            "  0.101 │                               │ SIGTERM ends it\n"
            "  0.101 │                               │ killed by SIGTERM\n"
            "  0.101 │ collects 11 (killed by\n"
            "        │ SIGTERM)\n"
            "  0.102 │ exits 0\n"},
        {"20  1.000000 clone(flags=SIGCHLD) = 21\n"
         "21  1.001000 nanosleep({tv_sec=1, tv_nsec=0}, {tv_sec=0, tv_nsec=700000000}) = -1 EINTR "
         "(Interrupted system call) <0.300000>\n"
         "21  1.301100 --- SIGALRM {si_signo=SIGALRM, si_code=SI_KERNEL} ---\n"
         "21  1.301200 +++ exited with 0 +++\n"
         "20  1.400000 +++ exited with 0 +++\n",
            "   time process (20)            child (21)\n"
            "─────── ────────────            ──────────\n"
            "  0.000 ├──────── fork ─────────▶\n"
            "  0.001 │                       │ sleeps 0.3 s of 1 s, until SIGALRM\n"
            "        │                       │ interrupted it\n"
            "  0.301 ╌ SIGALRM from a timer ╌▶\n"
            "  0.301 │                       │ SIGALRM arrives\n"
            "  0.301 │                       │ exits 0\n"
            "  0.400 │ exits 0\n"},
    };
    for (const auto& [trace, drawing] : cases)
        EXPECT_EQ(timeline::draw(timeline::read_trace(trace), {.width = 72, .colour = false}).text, drawing);
}

// A Ctrl-C comes from the terminal, outside the traced processes; it kills
// the child, which has no handler, and is caught by the parent, which does.
TEST(TimelineDrawing, TellsACaughtSignalFromOneThatKills)
{
    const auto trace = timeline::read_trace(
        "30  1.000 clone(flags=SIGCHLD) = 31\n"
        "31  1.001 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=5, tv_nsec=0},  <unfinished ...>\n"
        "30  1.002 rt_sigsuspend([], 8 <unfinished ...>\n"
        "31  2.000 --- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL} ---\n"
        "31  2.000 +++ killed by SIGINT +++\n"
        "30  2.000 <... rt_sigsuspend resumed>) = ? ERESTARTNOHAND (To be restarted if no handler)\n"
        "30  2.000 --- SIGINT {si_signo=SIGINT, si_code=SI_KERNEL} ---\n"
        "30  2.001 rt_sigreturn({mask=[]}) = -1 EINTR (Interrupted system call)\n"
        "30  2.002 +++ exited with 0 +++\n");
    std::vector<std::string> notes;
    for (const timeline::Row& row : timeline::lay_out(trace, timeline::plan(trace, 3))) {
        if (row.shape == timeline::Shape::arrow)
            notes.push_back(
                std::to_string(row.from) + " -> " + std::to_string(row.to) + " " + row.label.text);
        for (const timeline::Cell& cell : row.cells)
            notes.push_back(std::to_string(cell.column) + ": " + cell.note.text);
    }
    // Row by row, in the order they happened.
    const std::vector<std::string> expected{
        "0 -> 1 fork",
        "1: sleeps 5 s",
        "0: waits for a signal",
        "-1 -> 1 SIGINT from the terminal",
        "1: SIGINT ends it",
        "1: killed by SIGINT",
        "0: ◀ SIGINT from the terminal",
        "0: SIGINT caught, ends its wait",
        "0: exits 0",
    };
    EXPECT_EQ(notes, expected);
}

// What a traced program writes must not drive the user's terminal, nor
// break the SVG: C1 controls, surrogates, U+FFFE and values past U+10FFFF
// show as U+FFFD; runs of spaces stay.
TEST(TimelineDrawing, EscapesWhatATerminalOrXmlWouldObey)
{
    const auto drawn =
        timeline::draw(timeline::read_trace("20  1.0 write(1</dev/pts/1>, \"\\302\\233[2J \\355\\240\\200 "
                                            "\\357\\277\\276 \\364\\220\\200\\200 a  b\", 20) = 20\n"),
            {.width = 80, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (20)\n"
        "─────── ────────────\n"
        "  0.000 │ writes \"�[2J ��� ��� ���� a  b\" to the terminal\n"
        "  0.000 │ still running\n");
    EXPECT_NE(
        drawn.svg.find(R"(<svg xmlns="http://www.w3.org/2000/svg" xml:space="preserve")"), std::string::npos);
    EXPECT_NE(drawn.svg.find(">writes &quot;�[2J ��� ��� ���� a  b&quot; to the terminal</text>"),
        std::string::npos)
        << drawn.svg;
}

// Bytes that are no text are shown as their count, never as a row of
// pictures of controls; text with a few controls or accents stays text.
TEST(TimelineDrawing, ShowsBinaryDataAsItsCount)
{
    const auto drawn =
        timeline::draw(timeline::read_trace(
                           "10  1.0 read(3</home/u/x.pyc>, \"\\247\\r\\r\\n\\0\\0\\0\\0\"..., 8192) = 5120\n"
                           "10  1.1 write(1</dev/pts/0>, \"\\37\\213\\10\\0\\0\\0\", 6) = 6\n"
                           "10  1.2 read(4</home/u/notes>, \"caf\\303\\251\\tok\\33[1m\\n\", 12) = 12\n"
                           "10  1.3 +++ exited with 0 +++\n"),
            {.width = 80, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ reads 5.1 kB of binary data from x.pyc\n"
        "  0.100 │ writes 6 bytes of binary data to the terminal\n"
        "  0.200 │ reads \"café⇥ok␛[1m\" from notes\n"
        "  0.300 │ exits 0\n");
    // ASCII is told eight bytes at a time: one control in eight is still
    // text, more is not; a NUL anywhere is not; tabs and line ends are.
    EXPECT_EQ(
        timeline::draw(timeline::read_trace(
                           "10  1.0 write(1</dev/pts/0>, \"\\33[1mbold\\33[0m ok!\", 16) = 16\n"
                           "10  1.1 write(1</dev/pts/0>, \"\\33[1m\\33[0m\\33[2Kxyz\", 15) = 15\n"
                           "10  1.2 write(1</dev/pts/0>, \"ab\\0cdefghij\", 11) = 11\n"
                           "10  1.3 write(1</dev/pts/0>, \"a\\tb\\tc\\td\\te\\tf\\tg\\th\\n\", 16) = 16\n"
                           "10  1.4 +++ exited with 0 +++\n"),
            {.width = 80, .colour = false})
            .text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes \"␛[1mbold␛[0m ok!\" to the terminal\n"
        "  0.100 │ writes 15 bytes of binary data to the terminal\n"
        "  0.200 │ writes 11 bytes of binary data to the terminal\n"
        "  0.300 │ writes \"a⇥b⇥c⇥d⇥e⇥f⇥g⇥h\" to the terminal\n"
        "  0.400 │ exits 0\n");
}

// A socket is named by its number, whatever -yy says it is connected to.
TEST(TimelineDrawing, NamesASocket)
{
    const auto drawn = timeline::draw(
        timeline::read_trace(
            "10  1.0 sendto(3<UNIX-STREAM:[7->8]>, \"ping\", 4, 0, NULL, 0) = 4\n"
            "10  1.1 recvfrom(3<TCP:[127.0.0.1:80->127.0.0.1:5000]>, \"pong\", 16, 0, NULL, NULL) = 4\n"
            "10  1.2 +++ exited with 0 +++\n"),
        {.width = 80, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes \"ping\" into socket 1\n"
        "  0.100 │ reads \"pong\" from socket 2\n"
        "  0.200 │ exits 0\n");
}

// Counts that no real run reaches add up to the largest, not round to
// a negative.
TEST(TimelineDrawing, SaturatesACountPastTheLargest)
{
    const std::string write = "write(3</tmp/x>, \"a\"..., 9223372036854775807) = 9223372036854775807\n";
    const auto drawn = timeline::draw(
        timeline::read_trace("10  1.0 " + write + "10  1.1 " + write + "10  1.2 +++ exited with 0 +++\n"),
        {.width = 60, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes 9223372036.9 GB to x in 2 calls\n"
        "  0.200 │ exits 0\n");
}

// Wide characters take two columns and combining marks none, wherever a
// note is cut or wrapped; bidi and other format controls, which would
// reorder what a terminal shows after them, show as U+FFFD.  No line is
// wider than the drawing.
TEST(TimelineDrawing, FitsWideTextAndHidesBidiControls)
{
    const std::string text = "\346\227\245\346\234\254\350\252\236\343\201\256\346\226\207\345\255\227"
                             "\345\210\227\343\202\222\350\241\250\347\244\272\343\201\231\343\202\213 "
                             "e\314\201t\303\251 \342\200\256abc\342\201\246x\357\273\277 "
                             "\360\237\230\200\360\237\230\200\360\237\230\200 "
                             "\346\227\245\346\234\254\350\252\236\346\227\245\346\234\254\350\252\236"
                             "\346\227\245\346\234\254\350\252\236";
    const auto drawn = timeline::draw(timeline::read_trace("10  1.0 write(1</dev/pts/0>, \"" + text +
                                          "\", 200) = 200\n10  1.1 +++ exited with 0 +++\n"),
        {.width = 40, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes \"日本語の文字列を表示す\n"
        "        │ る e\u0301té \uFFFDabc\uFFFDx\uFFFD 😀😀😀\n"
        "        │ 日本語日本語…\" to the terminal\n"
        "  0.100 │ exits 0\n");
    std::istringstream lines(drawn.text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(display_columns(line), 40U) << line;
    // At the narrowest width, even the drawing of nothing fits.
    EXPECT_EQ(
        timeline::draw(timeline::read_trace("x\n"), {.width = 20, .colour = false}).text, "(no process)\n");
}

// A label longer than any buffer is written whole, inside its tag.
TEST(TimelineDrawing, WritesALongLabelWhole)
{
    const std::string name = "SIG" + std::string(600, 'X');
    const auto drawn = timeline::draw(timeline::read_trace("20  1.0 clone(flags=SIGCHLD) = 21\n21  1.1 --- " +
                                          name + " {si_signo=SIGUSR1, si_code=SI_USER, si_pid=20} ---\n"),
        {});
    EXPECT_NE(drawn.svg.find(">" + name + "</text>\n"), std::string::npos);
}

// The system's own files, read around every program's work, are left out
// unless asked for.
TEST(TimelineDrawing, ShowsTheSystemsOwnFilesOnlyWithAll)
{
    const auto trace = timeline::read_trace("20  1.0 read(3</etc/locale.alias>, \"# Locale\", 4096) = 8\n"
                                            "20  1.1 read(4</home/u/notes>, \"todo\", 4096) = 4\n"
                                            "20  1.2 +++ exited with 0 +++\n");
    std::vector<std::string> notes;
    for (const bool all : {false, true})
        for (const timeline::Row& row : timeline::lay_out(
                 trace, timeline::plan(trace, 3), {.all = all, .sender_name = {}, .on_path = {}}))
            for (const timeline::Cell& cell : row.cells)
                notes.push_back(cell.note.text);
    EXPECT_EQ(notes,
        (std::vector<std::string>{"reads \"todo\" from notes", "exits 0",
            "reads 2 files, 12 bytes: locale.alias, notes", "exits 0"}));
}

TEST(TimelineDrawing, ColoursOnlyWhenAsked)
{
    const auto trace = timeline::read_trace("20  1.0 +++ exited with 3 +++\n");
    EXPECT_EQ(timeline::draw(trace, {.width = 80, .colour = false}).text.find('\x1b'), std::string::npos);
    EXPECT_NE(timeline::draw(trace, {.width = 80, .colour = true}).text.find("\x1b[35m"), std::string::npos);
}

// A note longer than its column goes on in the lines below, up to three,
// and only then is cut; the SVG shows it whole, broken between words.
// A lane's head cut to its column keeps its pid, so that heads such as
// make's "sh -c '...' (12)" can still be told apart, and a word whole.
TEST(TimelineDrawing, CutsATitlesRoleAndKeepsItsPid)
{
    struct Case {
        const char* title;
        std::size_t columns;
        const char* shown;
    };
    for (const auto& [title, columns, shown] : std::vector<Case>{
             // A cut spares the word or number that it would halve.
             {"sh -c 'sleep 0.2; echo a' (12)", 20, "sh -c 'sleep … (12)"},
             {"sleep 588.25 s (9)", 13, "sleep … (9)"},
             {"sleep 0.1 (123)", 15, "sleep 0.1 (123)"}, // fits whole
             {"a role (not a pid)", 10, "a role (…"}, // cut as any text
             {"x (1234567890123456789)", 12, "x (12345678…"}, // a cut before the word would keep too little
         })
        EXPECT_EQ(timeline::utf8(timeline::cut_title(title, columns)), shown) << title;
}

TEST(TimelineDrawing, WrapsALongNoteOnThreeLines)
{
    const std::string words = "one two three four five six seven eight nine ten eleven";
    const auto trace = timeline::read_trace("20  1.0 clone(flags=SIGCHLD) = 21\n"
                                            "20  1.1 write(1</dev/pts/1>, \"" +
        words.substr(0, 40) +
        "\", 40) = 40\n"
        "21  1.1 write(1</dev/pts/1>, \"" +
        words +
        "\", 55) = 55\n"
        "20  1.2 +++ exited with 0 +++\n21  1.2 +++ exited with 0 +++\n");
    const auto drawn = timeline::draw(trace, {.width = 60, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (20)              child (21)\n"
        "─────── ────────────              ──────────\n"
        "  0.000 ├───────── fork ──────────▶\n"
        "  0.100 │ writes \"one two three   │ writes \"one two three\n"
        "        │ four five six seven     │ four five six seven\n"
        "        │ eight \" to the terminal │ eight …\" to the terminal\n"
        "  0.200 │ exits 0                 │ exits 0\n");
    // In the SVG, broken at a space, which no line begins with.
    EXPECT_NE(
        drawn.svg.find("eleven&quot;<tspan x=\"348\" dy=\"15\">to the terminal</tspan>"), std::string::npos)
        << drawn.svg;
}

// A note whose break falls on a space just past its column keeps the next
// lane's lifeline.
TEST(TimelineDrawing, WrapsAtTheColumnsEdgeWithoutCoveringALifeline)
{
    const auto trace = timeline::read_trace(
        "20  1.0 clone(flags=SIGCHLD) = 21\n"
        "20  1.1 write(1</tmp/tour.log>, \"Le travail est termin\\303\\251\\n\", 24) = 24\n"
        "20  1.2 +++ exited with 0 +++\n21  1.2 +++ exited with 0 +++\n");
    // The writer's lane wants the most, the child's only its head: 36 and 22.
    EXPECT_EQ(timeline::draw(trace, {.width = 66, .colour = false}).text,
        "   time process (20)                        child (21)\n"
        "─────── ────────────                        ──────────\n"
        "  0.000 ├────────────── fork ───────────────▶\n"
        "  0.100 │ writes \"Le travail est terminé\" to│\n"
        "        │ tour.log                          │\n"
        "  0.200 │ exits 0                           │ exits 0\n");
}

// Places are named by the drawing's rules, and their names, whatever bytes
// they hold, are escaped as all text is: a terminal obeys none of them.
TEST(TimelineDrawing, NamesEachPlaceItTouched)
{
    const auto trace = timeline::read_trace(
        "10  1.0 read(3</repo/.git/HEAD>, \"ref\", 9) = 3\n"
        "10  1.1 write(1</dev/pts/0>, \"a\", 1) = 1\n"
        "10  1.2 read(3</repo/.git/logs/HEAD>, \"0000\", 9) = 4\n"
        "10  1.3 write(1</dev/null>, \"b\", 1) = 1\n"
        "10  1.4 read(3</tmp/a/x>, \"1\", 9) = 1\n10  1.5 read(3</tmp/a/x>, \"\", 9) = 0\n"
        "10  1.6 write(1</dev/pts/0>, \"c\", 1) = 1\n"
        "10  1.7 read(3</tmp/b/x>, \"2\", 9) = 1\n"
        "10  1.8 write(2</tmp/x\\n\\33[2Jy>, \"d\", 1) = 1\n"
        "10  1.9 write(5, \"e\", 1) = 1\n"
        "10  2.0 +++ exited with 0 +++\n");
    const auto drawn = timeline::draw(trace, {.width = 60, .colour = false});
    EXPECT_EQ(drawn.text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ reads \"ref\" from .git/HEAD\n"
        "  0.100 │ writes \"a\" to the terminal\n"
        "  0.200 │ reads \"0000\" from logs/HEAD\n"
        "  0.300 │ writes \"b\" to /dev/null\n"
        "  0.400 │ reads \"1\" from a/x\n"
        "  0.600 │ writes \"c\" to the terminal\n"
        "  0.700 │ reads \"2\" from b/x\n"
        "  0.800 │ stderr \"d\" to x↵␛[2Jy\n"
        "  0.900 │ writes \"e\" to descriptor 5\n"
        "  1.000 │ exits 0\n");
    EXPECT_NE(drawn.svg.find(">stderr &quot;d&quot; to x↵␛[2Jy</text>"), std::string::npos);
}

// A run of reads of files, with nothing else between, is one note; the
// idle stretch after it is told from its last read.
TEST(TimelineDrawing, FoldsARunOfFileReads)
{
    std::string trace;
    for (int i = 0; i < 30; ++i) {
        const std::string name = (i < 10 ? "part0" : "part") + std::to_string(i) + ".txt";
        trace += "10  1." + std::to_string(10 + i) + " read(3</d/" + name + ">, \"12345678\", 99) = 8\n";
        trace += "10  1." + std::to_string(10 + i) + " read(3</d/" + name + ">, \"\", 99) = 0\n";
    }
    trace += "10  2.0 +++ exited with 0 +++\n";
    EXPECT_EQ(timeline::draw(timeline::read_trace(trace), {.width = 80, .colour = false}).text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ reads 30 files, 240 bytes: part00.txt … part29.txt\n"
        "        ┆ ~ 0.6 s pass ~\n"
        "  0.900 │ exits 0\n");
}

// So is a run of writes to files, as git init writes its samples; but not
// writes to stdout, which say what they wrote.
TEST(TimelineDrawing, FoldsARunOfFileWrites)
{
    std::string trace;
    for (const char* name : {"a.sample", "b.sample", "c.sample"})
        trace += std::string("10  1.1 write(3</r/hooks/") + name + ">, \"#!/bin/sh\", 9) = 9\n";
    trace += "10  1.2 write(1</dev/pts/0>, \"done\\n\", 5) = 5\n10  1.3 +++ exited with 0 +++\n";
    EXPECT_EQ(timeline::draw(timeline::read_trace(trace), {.width = 80, .colour = false}).text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ writes 3 files, 27 bytes: a.sample … c.sample\n"
        "  0.100 │ writes \"done\" to the terminal\n"
        "  0.200 │ exits 0\n");
}

// A file read and written in turn through one descriptor, as a linker
// does its output, is one note with both totals.
TEST(TimelineDrawing, FoldsAFileReadAndWrittenInTurn)
{
    std::string trace;
    for (int i = 0; i < 4; ++i)
        trace +=
            "10  1.1 pread64(3</b/prog>, \"\\177ELF\\2\\1\\1\\0\\0\\0\\0\\0\\0\\0\\0\\0\", 4096, 0) = 4096\n"
            "10  1.1 pwrite64(3</b/prog>, \"\\1\\2\\3\\4\\5\", 5, 0) = 5\n";
    trace += "10  1.2 +++ exited with 0 +++\n";
    EXPECT_EQ(timeline::draw(timeline::read_trace(trace), {.width = 80, .colour = false}).text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ reads 16.4 kB from and writes 20 bytes to prog in 8 calls\n"
        "  0.100 │ exits 0\n");
}

// A copy loop, reads of files each followed by a write of their bytes into
// one pipe, as tar does its archive, is one note; make's tokens into its
// jobserver's pipe, after reading its makefile, are no copy.
TEST(TimelineDrawing, FoldsACopyLoop)
{
    std::string trace;
    for (const char* name : {"a", "b", "c"})
        for (int i = 0; i < 2; ++i)
            trace += std::string("10  1.1 read(3</in/") + name + ">, \"\\0\\0\"..., 10240) = 10240\n" +
                "10  1.1 write(1<pipe:[7]>, \"\\0\\0\"..., 10240) = 10240\n";
    trace += "10  1.2 read(3</in/Makefile>, \"all: a\", 99) = 6\n10  1.2 write(4<pipe:[8]>, \"+\", 1) = 1\n"
             "10  1.3 +++ exited with 0 +++\n";
    EXPECT_EQ(timeline::draw(timeline::read_trace(trace), {.width = 80, .colour = false}).text,
        "   time process (10)\n"
        "─────── ────────────\n"
        "  0.000 │ copies 61.4 kB from 3 files into pipe 1 (from process), in 12 calls\n"
        "  0.100 │ reads \"all: a\" from Makefile\n"
        "  0.100 │ writes \"+\" into pipe 2 (from process)\n"
        "  0.200 │ exits 0\n");
}

// A note too long for its lane is cut in the bytes it quotes, never in the
// place it names, at any width; and so is a message's label, whose
// closing quote stays.
TEST(TimelineDrawing, CutsTheBytesAndSparesThePlace)
{
    std::string bytes;
    for (int i = 0; i < 30; ++i)
        bytes += "abcdefghij ";
    const std::string write = "20  1.1 write(1</tmp/report.log>, \"" + bytes + "\", 330) = 330\n";
    const std::string message = "20  1.0 clone(flags=SIGCHLD) = 21\n21  1.1 write(4<pipe:[77]>, \"" + bytes +
        "\", 330) = 330\n20  1.2 read(3<pipe:[77]>, \"" + bytes + "\", 330) = 330\n";
    const std::string end = "20  1.3 +++ exited with 0 +++\n21  1.3 +++ exited with 0 +++\n";
    // A one-lane drawing's notes, its lines joined without their spaces.
    const auto squeezed = [](const std::string& text) {
        std::string out;
        std::istringstream lines(text);
        std::getline(lines, out); // the heads
        std::getline(lines, out);
        out.clear();
        for (std::string line; std::getline(lines, line);)
            out += line.substr(std::min(line.size(), std::string("  0.000 │ ").size()));
        std::erase(out, ' ');
        return out;
    };
    for (const int width : {20, 24, 30, 40, 50, 60, 80, 100, 120, 160}) {
        const std::string alone = timeline::draw(timeline::read_trace(write + end), {.width = width}).text;
        EXPECT_NE(squeezed(alone).find("…\"toreport.log"), std::string::npos) << width << "\n" << alone;
        if (width < 40)
            continue; // two lanes share one column
        const std::string two = timeline::draw(timeline::read_trace(message + end), {.width = width}).text;
        EXPECT_NE(two.find("…\" ┤\n"), std::string::npos) << width << "\n" << two;
    }
}

// Lanes are as wide as what they hold: a shell that only forks and waits
// is narrow, and at 120 columns each stage of a six-process pipeline has a
// column of its own, and hands its bytes on by an arrow.
TEST(TimelineDrawing, SizesEachLaneByWhatItHolds)
{
    const timeline::Trace trace = timeline::read_trace(read_file(FIXTURES_DIR "/pipeline.trace"));
    for (const int width : {120, 160}) {
        const std::string drawn = timeline::draw(trace, {.width = width}).text;
        EXPECT_EQ(drawn, read_file(FIXTURES_DIR "/pipeline." + std::to_string(width) + ".txt"));
        for (const char* hand_off : {"├ pipe 1: ", "├ pipe 2: ", "├ pipe 3: ", "├ pipe 4: "})
            EXPECT_NE(drawn.find(hand_off), std::string::npos) << width << ": " << hand_off;
    }
    // At 160, the shell's lane is as wide as "collects 9 (exit 0)" needs, and the rest share what is left.
    const std::string heads = timeline::draw(trace, {.width = 160}).text.substr(0, 160);
    EXPECT_TRUE(heads.starts_with("   time sh (4)                seq 1000 (5)              sort -r (6)"))
        << heads;
}

// A wait that the reader could hold no longer than its window of lines comes
// after rows later than its start: it is placed at the latest, and its note
// says when it began and ended.  No idle stretch is said where it waited.
TEST(TimelineDrawing, NeverRunsItsTimeColumnBackwards)
{
    std::string text = "10  1.000000 execve(\"/bin/make\", [\"make\"], 0x1) = 0 <0.0001>\n"
                       "10  1.001000 clone(child_stack=NULL, flags=SIGCHLD) = 11 <0.0001>\n"
                       "10  1.002000 wait4(-1,  <unfinished ...>\n"
                       "11  1.003000 execve(\"/bin/cc\", [\"cc\"], 0x1) = 0 <0.0001>\n";
    // More lines than the reader's window, none of them shown.
    for (int i = 0; i < 5000; ++i)
        text +=
            "11  1.004000 rt_sigaction(SIGINT, NULL, {sa_handler=SIG_DFL, sa_mask=[], sa_flags=0}, 8) = 0\n";
    text += "11  1.504000 +++ exited with 0 +++\n"
            "10  1.505000 <... wait4 resumed>[{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 11 <0.503>\n"
            "10  1.506000 +++ exited with 0 +++\n";
    EXPECT_EQ(timeline::draw(timeline::read_trace(text), {.width = 60, .colour = false}).text,
        "   time make (10)                 cc (11)\n"
        "─────── ─────────                 ───────\n"
        "  0.000 │ exec make\n"
        "  0.001 ├───────── fork ──────────▶\n"
        "  0.003 │                         │ exec cc\n"
        "        ┆ ~ 0.5 s pass ~          ┆\n"
        "  0.504 │                         │ exits 0\n"
        "  0.504 │ 0.002–0.505 waits for a\n"
        "        │ child\n"
        "  0.505 │ collects 11 (exit 0)\n"
        "  0.506 │ exits 0\n");
}

// The drawings of each recorded trace, byte for byte; tests/timeline/redraw
// makes them again after a deliberate change.
TEST_P(TextFixture, DrawsAsRecorded)
{
    const timeline::Trace trace = timeline::read_trace(read_file(path("trace")));
    EXPECT_EQ(trace.stats.unparsed, 0U);
    const auto drawn = timeline::draw(trace, {.width = 80, .colour = false});
    EXPECT_EQ(drawn.text, read_file(path("txt")));
    EXPECT_EQ(drawn.svg, read_file(path("svg")));
    EXPECT_EQ(drawn.json, read_file(path("json")));
    // Every line within its width, and the time column never running backwards.
    std::istringstream lines(drawn.text);
    double latest = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(timeline::visible(line).size(), 80U) << line;
        if (const double t = std::strtod(line.substr(0, 8).c_str(), nullptr); t > 0) {
            EXPECT_GE(t, latest) << line;
            latest = std::max(latest, t);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Traces, TextFixture, testing::ValuesIn(recorded_traces()), fixture_name);

// Real runs of hundreds of rows, by both recorders: the time column never
// runs backwards, and a wait drawn where it returned says where it began.
class RealRun : public testing::TestWithParam<const char*> { };

TEST_P(RealRun, TimeNeverRunsBackwards)
{
    const timeline::Trace trace =
        timeline::read_trace(read_file(FIXTURES_DIR "/paths/" + std::string(GetParam())));
    EXPECT_EQ(trace.stats.unparsed, 0U);
    const auto drawn = timeline::draw(trace, {.width = 80, .colour = false});
    std::istringstream lines(drawn.text);
    double latest = 0;
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string column = line.substr(0, std::min<std::size_t>(line.size(), 16));
        char* end = nullptr;
        double t = std::strtod(column.c_str(), &end);
        if (end == column.c_str() || t <= 0)
            continue;
        ++rows;
        // "0.002–0.505": placed where it returned.
        if (std::string_view(end).starts_with("\u2013"))
            t = std::strtod(end + std::string_view("\u2013").size(), nullptr);
        EXPECT_GE(t, latest) << line;
        latest = std::max(latest, t);
    }
    EXPECT_GT(rows, 10U);
}

INSTANTIATE_TEST_SUITE_P(Traces, RealRun,
    testing::Values("make-cc.strace.trace", "make-cc.bpf.trace", "tar-pipe.strace.trace",
        "tar-pipe.bpf.trace", "asyncio.strace.trace", "asyncio.bpf.trace", "socket-server.strace.trace",
        "socket-server.bpf.trace"),
    [](const auto& info) {
        std::string name = info.param;
        std::erase_if(name, [](char c) { return c == '-' || c == '.'; });
        return name;
    });

} // namespace
