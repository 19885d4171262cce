// timeline: runs a command under strace, or reads a trace recorded earlier,
// and draws its processes as a sequence diagram: who forked, exec'd,
// signalled, read, wrote, slept, waited and ended, and when.

#include "analysis/compare.hpp"
#include "analysis/summary.hpp"
#include "drawing/draw.hpp"
#include "drawing/otlp.hpp"
#include "drawing/plan.hpp"
#include "drawing/summary_text.hpp"
#include "engine/compressed.hpp"
#include "engine/event_file.hpp"
#include "engine/passes.hpp"
#include "format.hpp"
#include "front/collector.hpp"
#include "front/features.hpp"
#include "front/job.hpp"
#include "front/options.hpp"
#include "front/outputs.hpp"
#include "say.hpp"
#include "trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace timeline {

namespace {

    // Why a recorded trace cannot be drawn, if it cannot.
    std::optional<std::string> unusable(const TraceStats& stats)
    {
        if (stats.lines == 0 || stats.unparsed == stats.lines)
            return "holds no strace line; record a trace with: " + record_command();
        std::string missing;
        if (stats.pids_missing)
            missing = "-f";
        if (stats.times_missing)
            missing += std::string(missing.empty() ? "" : " and ") + "-ttt";
        if (!missing.empty())
            return "recorded without " + missing + "; record it with: " + record_command();
        return std::nullopt;
    }

    // A recorded trace, opened to be read more than once: a pipe or a
    // terminal is first copied into a scratch file.  -1, having said why,
    // if it cannot be, or is compressed and no such stream.
    int open_recorded(const std::string& path)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st { };
        if (fd < 0 || fstat(fd, &st) != 0) {
            say(path + ": " + std::strerror(errno));
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            say(path + ": " + std::strerror(EISDIR));
            close(fd);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            const int copy = scratch_file();
            std::vector<char> chunk(1 << 16);
            ssize_t n = 0;
            while (copy >= 0 && (n = read(fd, chunk.data(), chunk.size())) > 0)
                if (!write_all(copy, std::string_view(chunk.data(), static_cast<std::size_t>(n))))
                    break;
            close(fd);
            if (copy < 0 || n != 0) {
                say(path + ": " + std::strerror(errno));
                if (copy >= 0)
                    close(copy);
                return -1;
            }
            fd = copy;
        }
        // Compressed by a library that this build lacks: said so, and not read.
        if (const Feature* missing = lacking(compression_of_file(fd))) {
            say(built_without(*missing, "read " + path));
            close(fd);
            return -1;
        }
        // A compressed trace that is no such stream is no trace: told before anything is drawn.
        constexpr off_t k_probe_bytes = 64 << 10;
        if (const Decoded start = decode_file(fd, k_probe_bytes, [](std::string_view) {});
            !start.error.empty()) {
            say(path + ": " + start.error);
            close(fd);
            return -1;
        }
        return fd;
    }

    // The run that --compare compares with, its trace in `fd`, as the
    // comparison reads it: its steps and its critical path; none, having
    // said why, if its trace cannot be read.
    std::optional<RunSteps> old_run(int fd, const std::string& path, const Args& args)
    {
        Planner planner({{}, args.all});
        off_t size = -1;
        std::optional<RunSteps> out;
        // Read as the run it is compared with is: its events kept for the summary.
        std::optional<EventFile> kept;
        if (const int scratch = scratch_file(); scratch >= 0)
            kept.emplace(scratch);
        EventFile* keep = kept ? &*kept : nullptr;
        if (const auto stats = plan_pass(fd, path, planner, size, keep); stats) {
            if (stats->cut)
                say(path + " ends in the middle of a line: the trace is incomplete");
            if (const auto why = unusable(*stats)) {
                say(path + ": " + *why);
            } else {
                const Plan plan = planner.finish(columns_that_fit(drawing_width(args)));
                Summary summary(plan);
                if (summary_pass(fd, size, path, summary, keep))
                    out = run_steps(plan, summary);
            }
        }
        return out;
    }

    // Keeps the trace in `fd` where --save asks, as it reads, compressed as
    // the name asks; false, having said why, if it could not be kept whole.
    bool save_trace(int fd, const std::string& name, OutputFile& to, const std::string& path)
    {
        Encoder encoding(compression_named(path), [&to](std::string_view bytes) {
            to.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            return to.good();
        });
        bool written = true;
        const Decoded read =
            decode_file(fd, -1, [&](std::string_view plain) { written = written && encoding.write(plain); });
        if (!read.error.empty()) {
            say(name + ": " + read.error);
            (void)to.close();
            return false;
        }
        return close_output(to, written && encoding.finish(), "--save " + path);
    }

    // The text drawing's output finished: false if it could not be written;
    // `broken` where its reader left early, which ends timeline as it would
    // any filter, once the other outputs are finished.
    bool finish_text(Outputs& out, bool& broken)
    {
        if (out.text_file)
            return close_output(*out.text_file, true, out.text_name);
        if (std::cout.flush())
            return true;
        if (stdout_error() == EPIPE)
            broken = true;
        else
            say("stdout: " + std::string(std::strerror(stdout_error() != 0 ? stdout_error() : EIO)));
        return false;
    }

    // The SVG, if asked for: a file takes its rows at once; a pipe, once its
    // start is written, so they wait in a scratch file meanwhile.  An SVG
    // with no rows would look whole: none is written.
    struct SvgOutput {
        std::FILE* body = nullptr;
        std::optional<SvgDrawing> svg;
        bool failed = false;

        SvgOutput(Outputs& out, const Args& args, const std::optional<Plan>& plan)
        {
            if (!out.svg)
                return;
            const bool to_pipe = out.svg->tellp() == std::streampos(-1);
            const int body_fd = to_pipe ? scratch_file() : -1;
            body = body_fd >= 0 ? fdopen(body_fd, "w+") : nullptr;
            if (to_pipe && body == nullptr)
                no_room(args, errno);
            else
                svg.emplace(*out.svg, *plan, body);
        }
        ~SvgOutput()
        {
            if (body != nullptr)
                (void)std::fclose(body);
        }
        SvgOutput(const SvgOutput&) = delete;
        SvgOutput& operator=(const SvgOutput&) = delete;

        void no_room(const Args& args, int error)
        {
            say("--svg " + *args.svg +
                ": no room for its rows in $TMPDIR: " + std::strerror(error != 0 ? error : EIO));
            failed = true;
        }
        // False if it could not be written whole.
        bool finish(Outputs& out, const Args& args)
        {
            if (svg && !svg->finish({})) {
                no_room(args, svg->body_error());
                out.svg->discard();
            } else if (svg && !close_output(*out.svg, true, *args.svg)) {
                failed = true;
            }
            return !failed;
        }
    };

    // "a or b or c"
    std::string join(const std::vector<std::string>& words, const std::string& between)
    {
        std::string out;
        for (const std::string& word : words)
            out += (out.empty() ? "" : between) + word;
        return out;
    }

    // What of the trace could not be read, said once it is drawn.
    void say_what_was_left_out(const TraceStats& stats, const std::string& name)
    {
        if (stats.bad_durations > 0)
            say(std::to_string(stats.bad_durations) + " call time" + (stats.bad_durations == 1 ? "" : "s") +
                " of " + name + " (-T) " + (stats.bad_durations == 1 ? "is" : "are") +
                " not a number of seconds and " + (stats.bad_durations == 1 ? "was" : "were") +
                " left out, the first at line " + std::to_string(stats.first_bad_duration));
        if (stats.unparsed > 0)
            say(std::to_string(stats.unparsed) + " line" + (stats.unparsed == 1 ? "" : "s") + " of " + name +
                " could not be read, the first at line " + std::to_string(stats.first_unparsed));
    }

    // The run's spans for --otlp, and where they go: the file, or a collector.
    struct Spans {
        std::optional<Collector> collector;
        std::optional<OtlpWriter> writer;

        Spans(Outputs& out, const Plan& plan, const Summary& summary, const Recorded& recorded)
        {
            OutputFile* file = out.otlp ? &*out.otlp : nullptr;
            if (file == nullptr)
                collector.emplace(*out.otlp_target);
            // A run recorded here names its machine, where the environment does not.
            OtlpOptions options = out.otlp_target->options;
            utsname host{};
            if (!recorded.recorder.empty() && uname(&host) == 0 &&
                std::none_of(options.resource.begin(), options.resource.end(),
                    [](const auto& kv) { return kv.first == "host.name"; }))
                options.resource.emplace_back("host.name", host.nodename);
            writer.emplace(plan, summary.lives(), summary.critical_path(), std::move(options),
                [this, file](std::string_view request, std::size_t) {
                    if (file == nullptr)
                        return collector->post(request);
                    file->write(request.data(), static_cast<std::streamsize>(request.size())).put('\n');
                    return file->good();
                });
        }
        Spans(const Spans&) = delete;
        Spans& operator=(const Spans&) = delete;

        // The file closed, or what the collector refused said: a collector
        // that failed fails no run.  False if the file could not be written.
        bool finish(Outputs& out, const Args& args)
        {
            if (out.otlp)
                return close_output(*out.otlp, writer->unsent() == 0, *args.otlp);
            if (collector && !collector->failure().empty())
                say("--otlp " + out.otlp_target->url + ": " + collector->failure() + ": " +
                    std::to_string(writer->unsent()) + " of " + std::to_string(writer->spans()) +
                    " spans not sent");
            return true;
        }
    };

    // What follows the drawing: the comparison in its place, or the summary.
    std::unique_ptr<Writer> after_the_drawing(const Args& args, std::ostream& out,
        const std::optional<RunSteps>& then, const Plan& plan, const Summary& summary, int width)
    {
        const bool json = args.summary == Args::Summary::json;
        if (then)
            return std::make_unique<ComparisonWriter>(
                out, compare(*then, run_steps(plan, summary)), *args.compare, width, json);
        if (json)
            return std::make_unique<SummaryJson>(out, summary);
        return std::make_unique<SummaryText>(out, summary, width);
    }

    // Draws the trace in `fd` as text and, if asked, as SVG and JSON, in two
    // passes: the first reads the trace and plans the lanes, the second
    // draws them from the events that the first kept.
    // Returns the exit status: 0, 1 if a drawing could not be written, or 2 if
    // a recorded trace is not one (with `check`).
    int draw(int fd, const Args& args, Outputs& out, const std::optional<RunSteps>& then,
        const std::string& name, const LayoutOptions& layout, bool check, const FifoTest& fifos = {},
        const Recorded& recorded = {})
    {
        int status = 0;
        if (out.save && !save_trace(fd, name, *out.save, *args.save))
            status = 1;
        const int width = drawing_width(args);
        Planner planner({args.only, args.all});
        off_t size = -1;
        // Without a scratch file, the passes after the first parse the trace again.
        std::optional<EventFile> kept;
        if (const int scratch = scratch_file(); scratch >= 0)
            kept.emplace(scratch);
        EventFile* keep = kept ? &*kept : nullptr;
        const auto stats = plan_pass(fd, name, planner, size, keep, fifos);
        if (!stats)
            return 1;
        // A trace whose last line has no end was cut short: strace was killed,
        // or its file was still being written.  Said once; what it holds is drawn.
        if (stats->cut)
            say(name + " ends in the middle of a line: the trace is incomplete");
        if (const auto why = unusable(*stats); why && check) {
            say(name + ": " + *why);
            return k_usage;
        }
        const Plan plan = planner.finish(columns_that_fit(width));
        const std::optional<Plan> svg_plan =
            out.svg ? std::optional(planner.finish(k_svg_columns)) : std::nullopt;
        if (!args.only.empty() && plan.lanes.empty()) {
            say("no process matches " + join(args.only, " or "));
            return 1;
        }

        // With --compare, the comparison takes the text drawing's place.
        std::ostream none(nullptr);
        std::ostream& text_out = then ? none : out.text();

        bool broken_stdout = false;
        const TextOptions text_options{width, use_colour(args.colour, out.text_at_terminal)};
        // A live run's heading says who recorded it.
        TextWriter text(text_out, plan, text_options,
            recorded.recorder.empty() ? "" : "Recorded with " + recorded.recorder + "\n");
        SvgOutput svg_out(out, args, svg_plan);
        std::optional<SvgDrawing>& svg = svg_out.svg;
        std::optional<JsonDrawing> json;
        if (out.json)
            json.emplace(*out.json, plan, args.all);
        // The summary reads the trace once more first, so that the drawing
        // can mark the critical path, and the spans carry it.
        std::optional<Summary> summary;
        std::optional<PathIndex> path;
        LayoutOptions marked = layout;
        const bool summarised = args.summary != Args::Summary::none || then;
        if (summarised || out.otlp_target) {
            summary.emplace(plan);
            if (!summary_pass(fd, size, name, *summary, keep, fifos))
                status = 1;
        }
        if (summarised) {
            path.emplace(summary->critical_path());
            marked.on_path = [&path](Proc who, double t) { return path->covers(who, t); };
            if (svg)
                svg->show_at_work(summary->concurrency());
        }
        std::optional<Spans> spans;
        if (out.otlp_target)
            spans.emplace(out, plan, *summary, recorded);
        OtlpWriter* otlp = spans ? &*spans->writer : nullptr;
        if ((!then || svg || json || otlp) &&
            !draw_pass(fd, size, name, plan, marked,
                {text_out, text_options, svg ? &*svg : nullptr, svg_plan ? &*svg_plan : nullptr,
                    json ? &*json : nullptr, otlp},
                keep, fifos))
            status = 1;
        text.finish(recorded);
        if (summarised)
            after_the_drawing(args, out.text(), then, plan, *summary, width)->finish(recorded);
        if (!finish_text(out, broken_stdout))
            status = 1;
        if (!svg_out.finish(out, args))
            status = 1;
        if (json && !close_output(*out.json, json->finish(recorded), *args.json))
            status = 1;
        if (spans && !spans->finish(out, args))
            status = 1;
        say_what_was_left_out(*stats, name);
        if (broken_stdout)
            die_by(SIGPIPE, std::cout);
        return status;
    }

    int draw_recorded(const Args& args, Outputs& out, const std::optional<RunSteps>& then)
    {
        const int fd = open_recorded(*args.read);
        if (fd < 0)
            return k_usage;
        const int status =
            draw(fd, args, out, then, *args.read, {.all = args.all, .sender_name = {}, .on_path = {}}, true);
        close(fd);
        return status;
    }

    int run_live(const Args& args, Outputs& out, const std::optional<RunSteps>& then)
    {
        if (const auto why = unrunnable(args.command[0])) {
            say(args.command[0] + why->second);
            return why->first;
        }
        // Only the drawing's strings, unless the SVG or the JSON shows them
        // whole, the trace is kept, or a comparison matches its command lines.
        const bool whole = args.svg || args.json || args.otlp || args.save || args.compare;
        Recording how{.seccomp = true,
            .string_bytes = whole ? Recording{}.string_bytes : text_shows(drawing_width(args))};
        // BPF where it can record, unless strace was asked for; where --bpf
        // was and it cannot, said before anything runs.
        std::unique_ptr<BpfRecorder> bpf;
        if (args.recorder != Args::Recorder::strace) {
            std::string why;
            if (!(bpf = BpfRecorder::open(why, how.string_bytes)) && args.recorder == Args::Recorder::bpf) {
                say("--bpf: " + why);
                return k_usage;
            }
        }
        const int wake = catch_signals();
        if (wake < 0)
            run_untraced(args.command, "no pipe for the trace (" + std::string(std::strerror(errno)) + ")");

        // A strace before 5.3 does not know --seccomp-bpf, and a kernel may
        // refuse it (strace then warns, and goes on without): tried first.
        while (!bpf) {
            const auto probe = run_traced({"true"}, how, wake, false);
            if (probe && WIFSIGNALED(probe->status))
                die_by(WTERMSIG(probe->status), out.text());
            if (probe && probe->received != 0)
                die_by(probe->received, out.text());
            const bool ran = probe && WIFEXITED(probe->status) && WEXITSTATUS(probe->status) == 0;
            if (ran && !(how.seccomp && probe->complained))
                break;
            if (!how.seccomp)
                run_untraced(args.command, "strace is missing or cannot trace here");
            how.seccomp = false;
        }

        const int spool = scratch_file();
        if (spool < 0)
            run_untraced(
                args.command, "no room for a trace in $TMPDIR (" + std::string(std::strerror(errno)) + ")");
        const auto outcome = run_traced(args.command, how, wake, true, spool, bpf.get());
        restore_signals(); // from here on, a Ctrl-C is for timeline
        const bool bpf_used = bpf != nullptr;
        bpf.reset(); // unloaded, before the drawing
        if (!outcome)
            return 1;
        const Recorded recorded{bpf_used ? "BPF" : "strace", outcome->dropped, outcome->first_drop};
        if (recorded.dropped > 0)
            say(dropped_text(recorded));
        // Apart from the command's own output, on a line of its own.
        if (!out.text_file)
            std::cout << (ended_its_line(spool) ? "\n" : "\n\n");
        // The command has ended: a file it used may be a FIFO that it did not make.
        const FifoTest fifos = [](const std::string& path) {
            struct stat st { };
            return stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        };
        const int drawn = draw(spool, args, out, then, "the trace",
            {.all = args.all, .sender_name = process_name, .on_path = {}}, false, fifos, recorded);
        close(spool);
        const int status = outcome->status;
        // Whatever signal ended the command ends timeline, as a shell sees it.
        if (WIFSIGNALED(status))
            die_by(WTERMSIG(status), out.text());
        const int code = WEXITSTATUS(status);
        return code == 0 && (drawn != 0 || outcome->incomplete || outcome->dropped > 0) ? 1 : code;
    }

} // namespace

} // namespace timeline

int main(int argc, char** argv)
{
    using namespace timeline;
    keep_stdout_errors();
    ignore_broken_pipes();
    try {
        const auto args = parse(argc, argv);
        if (!args)
            return k_usage;
        if (const auto why = unbuilt(*args)) {
            say(*why);
            return k_usage;
        }
        Outputs out;
        if (!open_outputs(*args, out))
            return k_usage;
        if (args->otlp)
            out.otlp_target = otlp_target(*args);
        // The run compared with is read whole before anything runs: one
        // that cannot be compared costs no run.
        std::optional<RunSteps> then;
        if (args->compare) {
            const int compared = open_recorded(*args->compare);
            if (compared >= 0) {
                then = old_run(compared, *args->compare, *args);
                close(compared);
            }
            if (!then)
                return k_usage;
        }
        return args->read ? draw_recorded(*args, out, then) : run_live(*args, out, then);
    } catch (const std::bad_alloc&) {
        say("out of memory: the drawing is incomplete");
        return 1;
    }
}
