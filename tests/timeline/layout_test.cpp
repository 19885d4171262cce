// timeline's the layout: whose bytes each read took, as rows of arrows and notes.

#include "helpers.hpp"

namespace {

// What a read took from a stream, and from whom: the rows of a few
// processes' calls, an arrow as "FROM→TO: label", a note as "PID: text".
struct Conversation {
    const char* name;
    std::string trace;
    std::vector<std::string> rows;
};

void PrintTo(const Conversation& c, std::ostream* os) { *os << c.name; }

std::vector<Conversation> conversations()
{
    const std::string forks = "1  1.00 clone(flags=SIGCHLD) = 2\n1  1.01 clone(flags=SIGCHLD) = 3\n";
    const std::vector<std::string> forked = {"0→1: fork", "0→2: fork"};
    const auto with = [&](std::vector<std::string> rows) {
        rows.insert(rows.begin(), forked.begin(), forked.end());
        return rows;
    };
    return {
        {"OneWriteReadInTwoReads",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"abcd\", 4) = 4\n3  1.20 read(0<pipe:[9]>, \"ab\", 2) = 2\n"
                "3  1.30 read(0<pipe:[9]>, \"cd\", 2) = 2\n",
            with({"2: writes \"abcd\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: 4 bytes in 2 reads"})},
        {"TwoWritersIntoOneReader",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"ab\", 2) = 2\n3  1.20 read(0<pipe:[9]>, \"ab\", 9) = 2\n"
                "1  1.30 write(4<pipe:[9]>, \"cd\", 2) = 2\n3  1.40 read(0<pipe:[9]>, \"cd\", 9) = 2\n",
            with({"2: writes \"ab\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: \"ab\"",
                "1: writes \"cd\" into pipe 1", "0→2: pipe 1: \"cd\""})},
        {"AReadThatSpansTwoWrites",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"ab\", 2) = 2\n1  1.20 write(4<pipe:[9]>, \"cd\", 2) = 2\n"
                "3  1.30 read(0<pipe:[9]>, \"abcd\", 9) = 4\n",
            with({"2: writes \"ab\" into pipe 1 (child 1 → child 2)", "1: writes \"cd\" into pipe 1",
                "1→2: pipe 1: \"ab\"", "0→2: pipe 1: \"cd\""})},
        // Bytes written below a run's arrow start an arrow of their own.
        {"WritesAndReadsInTurn",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"a\", 1) = 1\n3  1.20 read(0<pipe:[9]>, \"a\", 9) = 1\n"
                "2  1.30 write(1<pipe:[9]>, \"b\", 1) = 1\n3  1.40 read(0<pipe:[9]>, \"b\", 9) = 1\n",
            with({"2: writes \"a\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: \"a\"",
                "2: writes \"b\" into pipe 1", "1→2: pipe 1: \"b\""})},
        // A pipe's end read right after its message joins the message's
        // arrow; read later, or after something else, it is a note.
        {"APipesEndRightAfterItsMessage",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"ab\", 2) = 2\n3  1.20 read(0<pipe:[9]>, \"ab\", 9) = 2\n"
                "3  1.21 read(0<pipe:[9]>, \"\", 9) = 0\n2  1.30 write(1<pipe:[8]>, \"c\", 1) = 1\n"
                "3  1.40 read(0<pipe:[8]>, \"c\", 9) = 1\n3  1.60 read(0<pipe:[8]>, \"\", 9) = 0\n",
            with({"2: writes \"ab\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: \"ab\", then its end",
                "2: writes \"c\" into pipe 2 (child 1 → child 2)", "1→2: pipe 2: \"c\"",
                "3: reads EOF from pipe 2"})},
        {"AWriteThatIsNeverRead", forks + "2  1.10 write(1<pipe:[9]>, \"ab\", 2) = 2\n",
            with({"2: writes \"ab\" into pipe 1 (from child 1)"})},
        // Its writer was not traced, or the trace began late.
        {"AReaderThatNeverSawTheWrite", forks + "3  1.10 read(0<pipe:[9]>, \"ab\", 9) = 2\n",
            with({"3: reads \"ab\" from pipe 1 (to child 2)"})},
        // strace prints the read's end before the write's: the bytes were
        // in the pipe once the write began.
        {"AReadThatEndsBeforeItsWrite",
            forks +
                "2  1.10 write(1<pipe:[9]>, \"ab\", 2 <unfinished ...>\n"
                "3  1.11 read(0<pipe:[9]>, \"ab\", 9) = 2\n2  1.12 <... write resumed>) = 2\n",
            with({"2: writes \"ab\" into pipe 1 (child 1 → child 2)", "1→2: pipe 1: \"ab\""})},
        // Each send is one message, read whole or cut, never joined to the next.
        {"ADatagramSocket",
            forks +
                "2  1.10 sendto(3<UNIX-DGRAM:[7->8]>, \"ab\", 2, 0, NULL, 0) = 2\n"
                "2  1.20 sendto(3<UNIX-DGRAM:[7->8]>, \"cd\", 2, 0, NULL, 0) = 2\n"
                "3  1.30 recvfrom(4<UNIX-DGRAM:[8->7]>, \"a\", 1, 0, NULL, NULL) = 1\n"
                "3  1.35 write(1</dev/pts/0>, \"x\", 1) = 1\n"
                "3  1.40 recvfrom(4<UNIX-DGRAM:[8->7]>, \"cd\", 9, 0, NULL, NULL) = 2\n",
            with({"2: writes 4 bytes into socket 1 in 2 calls", "1→2: socket 1: \"a\"",
                "3: writes \"x\" to the terminal", "1→2: socket 1: \"cd\""})},
        // A connected stream socket: what one end sends, the other receives.
        {"ASocketPair",
            forks +
                "2  1.10 sendto(3<UNIX-STREAM:[7->8]>, \"ping\", 4, 0, NULL, 0) = 4\n"
                "3  1.20 recvfrom(4<UNIX-STREAM:[8->7]>, \"ping\", 9, 0, NULL, NULL) = 4\n"
                "3  1.30 sendto(4<UNIX-STREAM:[8->7]>, \"pong\", 4, 0, NULL, 0) = 4\n"
                "2  1.40 recvfrom(3<UNIX-STREAM:[7->8]>, \"pong\", 9, 0, NULL, NULL) = 4\n",
            with({"2: writes \"ping\" into socket 1", "1→2: socket 1: \"ping\"",
                "3: writes \"pong\" into socket 1", "2→1: socket 1: \"pong\""})},
        // A FIFO that a traced mknod made is a stream between processes
        // that share no pipe; its name is its path.
        {"AFifo",
            forks +
                "1  1.05 mknodat(AT_FDCWD, \"f\", S_IFIFO|0666) = 0\n"
                "2  1.10 write(1</tmp/f>, \"hi\", 2) = 2\n3  1.20 read(3</tmp/f>, \"hi\", 9) = 2\n",
            with({"2: writes \"hi\" into f (child 1 → child 2)", "1→2: f: \"hi\""})},
        // What a process reads back of its own writes is a note, and takes
        // those bytes, not the next writer's.  A writer that has ended keeps
        // its column until its bytes are read: a lane forked meanwhile takes
        // another, and the arrow starts where the writer was.
        {"AProcessReadsWhatItWrote",
            forks +
                "1  1.10 write(4<pipe:[9]>, \"+\", 1) = 1\n2  1.20 write(4<pipe:[9]>, \"-\", 1) = 1\n"
                "1  1.30 read(3<pipe:[9]>, \"+\", 1) = 1\n3  1.40 read(3<pipe:[9]>, \"-\", 1) = 1\n"
                "3  1.45 write(1</dev/pts/0>, \"x\", 1) = 1\n"
                "2  1.50 write(4<pipe:[9]>, \"*\", 1) = 1\n2  1.60 +++ exited with 0 +++\n"
                "1  1.70 clone(flags=SIGCHLD) = 4\n3  1.80 read(3<pipe:[9]>, \"*\", 1) = 1\n",
            with({"1: writes \"+\" into pipe 1 (process → process)",
                "2: writes 2 bytes into pipe 1 in 2 calls", "1: reads \"+\" from pipe 1",
                "1→2: pipe 1: \"-\"", "3: writes \"x\" to the terminal", "2: exits 0", "0→3: fork",
                "1→2: pipe 1: \"*\""})},
    };
}

class Conversations : public testing::TestWithParam<Conversation> { };

TEST_P(Conversations, TellWhoseBytesEachReadTook)
{
    const Conversation& c = GetParam();
    const auto trace = timeline::read_trace(c.trace);
    std::vector<std::string> rows;
    for (const timeline::Row& row : timeline::lay_out(trace, timeline::plan(trace, 8))) {
        if (row.shape == timeline::Shape::arrow)
            rows.push_back(std::to_string(row.from) + "→" + std::to_string(row.to) + ": " + row.label.text);
        if (row.shape == timeline::Shape::notes)
            for (const timeline::Cell& cell : row.cells)
                if (cell.note.text != "still running")
                    rows.push_back(std::to_string(cell.column + 1) + ": " + cell.note.text);
    }
    EXPECT_EQ(rows, c.rows);
}

INSTANTIATE_TEST_SUITE_P(Cases, Conversations, testing::ValuesIn(conversations()),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
