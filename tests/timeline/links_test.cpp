// timeline's links: which writes each read took its bytes from, which send
// each delivery came from, what woke a futex's or a poll's wait.  Events
// made by hand, in the order the reader hands them on.

#include "helpers.hpp"

#include "links/links.hpp"

namespace {

// A small sequence of events, and each event's links as "KIND: PID@TIME
// BYTES, ..." for its sources and "caused at TIME".
struct Linking {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> links;
};

void PrintTo(const Linking& l, std::ostream* os) { *os << l.name; }

Event event(Kind kind, pid_t pid, double time, std::string path = {}, long result = 0)
{
    Event e;
    e.kind = kind;
    e.pid = pid;
    e.time = time;
    e.line = static_cast<std::size_t>(time * 10);
    e.path = std::move(path);
    e.result = result;
    return e;
}

Event with(Event e, const std::function<void(Event&)>& change)
{
    change(e);
    return e;
}

std::vector<Linking> linkings()
{
    const auto write = [](pid_t pid, double t, const char* path, long n) {
        return event(Kind::write, pid, t, path, n);
    };
    const auto read = [](pid_t pid, double t, const char* path, long n) {
        return event(Kind::read, pid, t, path, n);
    };
    return {
        // A read takes the bytes in the order they were written; one
        // writer's writes in a row are one part, from its first.
        {"AReadTakesFromTheFront",
            {write(2, 1.0, "pipe:[7]", 2), write(2, 1.1, "pipe:[7]", 3), write(3, 1.2, "pipe:[7]", 4),
                read(1, 1.3, "pipe:[7]", 6), read(1, 1.4, "pipe:[7]", 9)},
            {"", "", "", "2@1.0-1.1 5, 3@1.2-1.2 1", "3@1.2-1.2 3"}},
        // A file is no stream, though one that another process made links
        // its reader to its maker; a FIFO that mknod made is a stream, and so
        // is a connected socket, its ends crossed.
        {"StreamsAreNotFiles",
            {write(2, 1.0, "/tmp/f", 2), read(1, 1.1, "/tmp/f", 2),
                with(event(Kind::fifo_made, 2, 1.2), [](Event& e) { e.text = "/tmp/f"; }),
                write(2, 1.3, "/tmp/f", 2), read(1, 1.4, "/tmp/f", 2), write(2, 1.5, "UNIX-STREAM:[5->6]", 3),
                read(1, 1.6, "UNIX-STREAM:[6->5]", 3)},
            {"", "2@1.0-1.0 2", "", "", "2@1.3-1.3 2", "", "2@1.5-1.5 3"}},
        // A file that one process wrote and another then read: the read's
        // source is the version's maker, with the bytes it took.  A file
        // that was there before the run links nobody; its writer's own
        // reads link nobody; a write by another begins a new version.
        {"FilesAreLinks",
            {read(1, 1.0, "/src/a.c", 80), write(2, 1.1, "/tmp/a.s", 400), write(2, 1.2, "/tmp/a.s", 57),
                read(2, 1.25, "/tmp/a.s", 100), read(3, 1.3, "/tmp/a.s", 457), write(4, 1.4, "/tmp/a.s", 10),
                read(3, 1.5, "/tmp/a.s", 10), read(3, 1.6, "/proc/self/stat", 10)},
            {"", "", "", "", "2@1.1-1.2 457", "", "4@1.4-1.4 10", ""}},
        // A version follows its file's rename, relative names found by
        // their end; an unlink ends it.
        {"ARenameCarriesTheVersion",
            {write(2, 1.0, "/b/a.tmp", 5),
                with(event(Kind::renamed, 2, 1.1, "a.tmp"), [](Event& e) { e.text = "a.o"; }),
                read(3, 1.2, "/b/a.o", 5), read(3, 1.3, "/b/a.tmp", 5),
                with(event(Kind::renamed, 4, 1.4, "/b/a.o"), [](Event&) {}), read(3, 1.5, "/b/a.o", 5)},
            {"", "", "2@1.0-1.0 5", "", "", ""}},
        // Another kind of event on a made file's path is no rename: a call
        // blocked in it leaves the version where it is.
        {"OnlyARenameMovesAVersion",
            {write(2, 1.0, "/b/fifo", 5),
                with(event(Kind::blocked, 3, 1.1, "/b/fifo"), [](Event& e) { e.text = "open"; }),
                event(Kind::exec, 3, 1.15), read(4, 1.2, "/b/fifo", 5)},
            {"", "", "", "2@1.0-1.0 5"}},
        // A delivery names its sender's latest send of that signal.
        {"ADeliveryNamesItsSend",
            {with(event(Kind::signal_sent, 2, 1.0),
                 [](Event& e) {
                     e.signal = "SIGUSR1";
                     e.other = 1;
                 }),
                with(event(Kind::signal_sent, 2, 1.1),
                    [](Event& e) {
                        e.signal = "SIGTERM";
                        e.other = 1;
                    }),
                with(event(Kind::signal_arrived, 1, 1.2),
                    [](Event& e) {
                        e.signal = "SIGUSR1";
                        e.other = 2;
                    })},
            {"", "", "caused at 1.0"}},
        // A collected child's end; a futex woken by another's wake, or by
        // the end of the thread that a join waits on.
        {"WhatEndedAWait",
            {event(Kind::exited, 2, 1.0),
                with(event(Kind::child_collected, 1, 1.1), [](Event& e) { e.other = 2; }),
                with(event(Kind::thread, 1, 1.2),
                    [](Event& e) {
                        e.other = 3;
                        e.text = "0x7f10";
                    }),
                with(event(Kind::futex_wake, 4, 1.3),
                    [](Event& e) {
                        e.text = "0x55a0";
                        e.result = 1;
                    }),
                with(event(Kind::futex_wait, 1, 1.35),
                    [](Event& e) {
                        e.text = "0x55a0";
                        e.seconds = 0.1;
                    }),
                event(Kind::exited, 3, 1.4),
                with(event(Kind::futex_wait, 1, 1.45),
                    [](Event& e) {
                        e.text = "0x7f10";
                        e.seconds = 0.1;
                    }),
                // A wake before the wait began woke nothing.
                with(event(Kind::futex_wait, 1, 1.6),
                    [](Event& e) {
                        e.text = "0x55a0";
                        e.seconds = 0.1;
                    })},
            {"", "caused at 1.0", "", "", "4@1.3-1.3 0", "", "3@1.4-1.4 0", ""}},
        // A delivery that ended a wait, and a collection, name that wait:
        // the event of its process just before, or with only the call's
        // interruption between.  Nothing else may come between.
        {"WhichWaitEnded",
            {with(event(Kind::wait_signal, 1, 1.0), [](Event& e) { e.seconds = 0.5; }),
                event(Kind::exited, 3, 1.2),
                with(event(Kind::off_cpu, 1, 1.5), [](Event& e) { e.seconds = 0.5; }),
                with(event(Kind::call_interrupted, 1, 1.5), [](Event& e) { e.text = "pause"; }),
                with(event(Kind::signal_arrived, 1, 1.5), [](Event& e) { e.woke = true; }),
                with(event(Kind::wait_child, 1, 1.6), [](Event& e) { e.seconds = 0.2; }),
                with(event(Kind::child_collected, 1, 1.8), [](Event& e) { e.other = 2; }),
                // A collection by a wait that did not block, after a sleep.
                with(event(Kind::sleep, 1, 1.9), [](Event& e) { e.seconds = 0.1; }),
                with(event(Kind::child_collected, 1, 2.0), [](Event& e) { e.other = 3; }),
                // A read that a signal interrupted, after a sleep: not the sleep.
                with(event(Kind::sleep, 1, 2.1), [](Event& e) { e.seconds = 0.1; }),
                read(1, 2.3, "pipe:[7]", 0),
                with(event(Kind::signal_arrived, 1, 2.4), [](Event& e) { e.woke = true; })},
            {"", "", "", "", "ends the wait of line 10", "", "ends the wait of line 16", "", "caused at 1.2",
                "", "", ""}},
        // The end of a stream that a read or a poll waited on came when
        // its last writer let go: the end just before, within the wait.
        {"AHangUpIsTheWritersEnd",
            {event(Kind::exited, 2, 1.0),
                with(read(1, 1.01, "pipe:[7]", 0), [](Event& e) { e.seconds = 0.5; }),
                event(Kind::exited, 3, 2.0),
                with(event(Kind::poll_wait, 1, 2.01, {}, 1),
                    [](Event& e) {
                        e.text = "pipe:[8]\n";
                        e.seconds = 0.5;
                    }),
                // Too long after an end to be its close.
                with(read(1, 2.5, "pipe:[7]", 0), [](Event& e) { e.seconds = 0.6; })},
            {"", "2@1.0-1.0 0", "", "3@2.0-2.0 0", ""}},
        // A poll that found a descriptor ready: the latest unread write
        // into a stream it watched, during the wait.
        {"APollWokenByAWrite",
            {write(2, 1.0, "pipe:[7]", 1), write(3, 1.5, "pipe:[8]", 1),
                with(event(Kind::poll_wait, 1, 1.6, {}, 1),
                    [](Event& e) {
                        e.text = "pipe:[7]\npipe:[8]\n";
                        e.seconds = 0.3;
                    })},
            {"", "", "3@1.5-1.5 1"}},
        // A listening socket is woken by the connect to its address: a
        // poll on it, or the accept itself; a connect elsewhere wakes
        // neither, nor one to another port.
        {"AListenerWokenByAConnect",
            {with(event(Kind::connect_wait, 2, 1.5, "TCP:[127.0.0.1:8000]"),
                 [](Event& e) { e.text = "connect"; }),
                with(event(Kind::connect_wait, 3, 1.55, "TCP:[127.0.0.1:9000]"),
                    [](Event& e) { e.text = "connect"; }),
                with(event(Kind::poll_wait, 1, 1.6, {}, 1),
                    [](Event& e) {
                        e.text = "TCP:[0.0.0.0:8000]\n";
                        e.seconds = 0.5;
                    }),
                with(event(Kind::connect_wait, 4, 1.7, "TCP:[127.0.0.1:8000]"),
                    [](Event& e) {
                        e.text = "accept4";
                        e.seconds = 0.6;
                    }),
                with(event(Kind::connect_wait, 5, 1.8, "TCP:[10.0.0.1:8000]"),
                    [](Event& e) {
                        e.text = "accept4";
                        e.seconds = 0.7;
                    })},
            {"", "", "2@1.5-1.5 0", "2@1.5-1.5 0", ""}},
        // A connect that waited, its listener's backlog full, was let in by
        // the accept that made room.
        {"AConnectLetInByAnAccept",
            {with(event(Kind::connect_wait, 1, 1.2, "TCP:[0.0.0.0:8000]"),
                 [](Event& e) { e.text = "accept4"; }),
                with(event(Kind::connect_wait, 2, 1.3, "TCP:[127.0.0.1:8000]"),
                    [](Event& e) {
                        e.text = "connect";
                        e.seconds = 0.4;
                    })},
            {"", "1@1.2-1.2 0"}},
    };
}

class Links : public testing::TestWithParam<Linking> { };

TEST_P(Links, TellWhatCausedEachEvent)
{
    std::vector<std::string> links;
    timeline::Linker linker([&](Event&& e) {
        std::string text;
        const auto at = [](double t) {
            std::string s;
            timeline::append_fixed(s, t, 1);
            return s;
        };
        for (const timeline::Source& s : e.sources)
            text += (text.empty() ? "" : ", ") + std::to_string(s.writer.pid) + "@" + at(s.time) + "-" +
                at(s.latest) + " " + std::to_string(s.bytes);
        if (e.caused_at)
            text += "caused at " + at(*e.caused_at);
        if (e.ends_wait != 0)
            text += "ends the wait of line " + std::to_string(e.ends_wait);
        links.push_back(text);
    });
    for (Event e : GetParam().events)
        linker.take(std::move(e));
    EXPECT_EQ(links, GetParam().links);
}

INSTANTIATE_TEST_SUITE_P(Cases, Links, testing::ValuesIn(linkings()),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
