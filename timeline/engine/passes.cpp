#include "engine/passes.hpp"

#include "drawing/blocks.hpp"
#include "engine/batches.hpp"
#include "engine/channel.hpp"
#include "engine/cores.hpp"
#include "engine/event_file.hpp"
#include "engine/mapped_input.hpp"
#include "engine/packing.hpp"
#include "engine/parallel_reader.hpp"
#include "say.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace timeline {

namespace {

    // The cores that a trace of `bytes` is worth: a short one is read and
    // drawn as on one core, since starting and waking threads would cost
    // it more than they save.  -1: not known, as of a pipe.
    unsigned cores_for(off_t bytes)
    {
        constexpr off_t k_short_trace = off_t{1} << 20;
        return bytes >= 0 && bytes < k_short_trace ? 1 : usable_cores();
    }

    off_t file_size(int fd)
    {
        struct stat st { };
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
    }

    // Threads to parse the trace's lines on, beside the one that reads
    // them, where there are cores to spare.  More than `most` gain nothing:
    // the reader, which takes the lines in order, is then the slower.
    unsigned parsing_threads(unsigned most, off_t bytes)
    {
        return std::min(most, cores_for(bytes) - 1); // on one core, none: the reader parses
    }

    // Threads to draw the text on, and as many for the SVG, where there are
    // cores to spare.
    unsigned drawing_threads(unsigned most, off_t bytes)
    {
        return std::clamp(cores_for(bytes) / 4, 1U, most);
    }

    constexpr std::size_t k_batch = 2048;
    constexpr std::size_t k_in_flight = 8;

    // Batches of the first pass's events, which a thread of their own writes
    // into the event file and hands to the planner, if it is given one,
    // while the thread that makes them goes on; done once it has taken the last.
    class EventFiler {
    public:
        EventFiler(EventFile& file, Planner* planner)
            : thread_([this, &file, planner] {
                std::vector<Event> events;
                while (const auto batch = batches.pop()) {
                    if (!whole_)
                        continue;
                    file.append(**batch);
                    if (planner == nullptr)
                        continue;
                    try {
                        packed::unpack_all((*batch)->bytes, (*batch)->count, events);
                        for (const Event& e : events)
                            planner->take(e);
                    } catch (const std::bad_alloc&) {
                        whole_ = false;
                    }
                }
            })
        {
        }
        ~EventFiler() { done(); }
        EventFiler(const EventFiler&) = delete;
        EventFiler& operator=(const EventFiler&) = delete;

        // Once the planner has taken every event: false if memory ran out.
        bool done()
        {
            batches.close();
            if (thread_.joinable())
                thread_.join();
            return whole_;
        }

        Channel<Batch> batches{k_in_flight};

    private:
        bool whole_ = true;
        std::thread thread_;
    };

    // Hands each batch of `kept` to `take`; false, having said why, if
    // they could not be read back.
    bool replay(const EventFile& kept, const std::function<void(Batch)>& take)
    {
        errno = 0;
        if (kept.replay(take))
            return true;
        say(std::string("the events kept after the first pass could not be read back: ") +
            std::strerror(errno != 0 ? errno : EIO));
        return false;
    }

    // The second pass's stages, and the channels between them: reading the
    // trace into events, writing the JSON, laying the events out as rows,
    // and drawing the rows as text and as SVG, each drawing on a few
    // threads, a batch of rows each.  Events and rows go between them in
    // batches packed into bytes, a few batches at a time; the drawings are
    // the same as one thread's, in the same order.
    class SecondPass {
    public:
        SecondPass(int fd, off_t size, const std::string& name, const Plan& plan, const LayoutOptions& layout,
            const Drawers& to, const EventFile* kept, const FifoTest& fifos)
            : fd_(fd)
            , size_(size)
            , name_(name)
            , plan_(plan)
            , layout_(layout)
            , to_(to)
            , kept_(kept)
            , fifos_(fifos)
        {
        }

        bool run()
        {
            std::vector<std::thread> threads;
            threads.emplace_back([this] { read_events(); });
            if (to_.json != nullptr) {
                json_blocks_.emplace(*to_.json);
                threads.emplace_back([this] { link_json(); });
            }
            for (unsigned i = 0; to_.json != nullptr && i < drawing_threads(2, size_); ++i)
                threads.emplace_back([this] { write_json(); });
            if (to_.otlp != nullptr)
                threads.emplace_back([this] { write_otlp(); });
            const bool one_core = cores_for(size_) == 1;
            for (unsigned i = 0; !one_core && i < drawing_threads(2, size_); ++i)
                threads.emplace_back([this] { draw_text(); });
            if (to_.svg != nullptr)
                threads.emplace_back([this] { lay_out_svg(); });
            for (unsigned i = 0; to_.svg != nullptr && i < drawing_threads(2, size_); ++i)
                threads.emplace_back([this] { draw_svg(); });
            if (one_core)
                lay_out_and_draw();
            else
                lay_out();
            for (std::thread& t : threads)
                t.join();
            return whole_;
        }

    private:
        // A stage that runs out of memory says so once, and takes what still
        // comes without drawing it, so that the stages before it never wait.
        template <typename Work> bool stage(Work&& work)
        {
            try {
                work();
                return true;
            } catch (const std::bad_alloc&) {
                if (whole_.exchange(false))
                    say("out of memory: the drawing is incomplete");
                return false;
            }
        }

        // Hands each batch from `from`, unpacked into `items`, to `take`;
        // once memory has run out, takes the rest without handing it on.
        // False then.
        template <typename Item, typename Take>
        bool drain(Channel<Batch>& from, std::vector<Item>& items, Take&& take)
        {
            bool failed = false;
            while (const auto batch = from.pop()) {
                if (!failed)
                    stage([&] {
                        failed = true;
                        packed::unpack_all((*batch)->bytes, (*batch)->count, items);
                        take(items);
                        failed = false;
                    });
            }
            return !failed;
        }

        void read_events()
        {
            stage([&] {
                std::vector<Channel<Batch>*> to{&events_};
                if (to_.json != nullptr)
                    to.push_back(&to_json_);
                if (to_.svg != nullptr)
                    to.push_back(&svg_events_);
                if (to_.otlp != nullptr)
                    to.push_back(&to_otlp_);
                if (kept_ != nullptr && kept_->whole()) {
                    if (!replay(*kept_, [&](const Batch& batch) {
                            for (Channel<Batch>* channel : to)
                                channel->push(batch);
                        }))
                        whole_ = false;
                    return;
                }
                Packer<Event> batches(k_batch, to);
                ParallelReader reader([&](Event&& e) { batches.add(e); }, parsing_threads(3, size_), fifos_);
                if (!read_through(fd_, reader, name_, size_))
                    whole_ = false;
                batches.hand_on();
            });
            events_.close();
            to_json_.close();
            svg_events_.close();
            to_otlp_.close();
        }

        // The JSON ties each batch's events to those before it on one
        // thread, in order; a few threads write the batches, a block each,
        // and the blocks go out in the batches' order.
        void link_json()
        {
            std::vector<Event> got;
            bool failed = false;
            while (const auto batch = to_json_.pop()) {
                if (!failed)
                    failed = !stage([&] {
                        packed::unpack_all((*batch)->bytes, (*batch)->count, got);
                        auto links = std::make_shared<std::vector<JsonDrawing::Links>>();
                        json_blocks_->link(got, *links);
                        json_linked_.push({*batch, std::move(links)});
                    });
            }
            json_linked_.close();
        }

        void write_json()
        {
            std::vector<Event> events;
            std::string block;
            while (const auto got = json_batches_.take()) {
                block.clear();
                const Batch& batch = got->second.first;
                const auto& links = got->second.second;
                const bool drawn = !json_failed_ && stage([&] {
                    packed::unpack_all(batch->bytes, batch->count, events);
                    json_blocks_->format(events, *links, block);
                });
                json_failed_ = json_failed_ || !drawn;
                json_writing_.run(got->first, [&] {
                    if (drawn)
                        json_blocks_->write(block);
                });
            }
        }

        // The spans, made on one thread as their processes end; a request
        // goes out from there once it is full.
        void write_otlp()
        {
            std::vector<Event> got;
            if (drain(to_otlp_, got, [this](const std::vector<Event>& all) {
                    for (const Event& e : all)
                        to_.otlp->event(e);
                }))
                to_.otlp->finish({}); // the spans carry no count of what the recording lost
        }

        // The text and the SVG each lay the events out after a plan of their
        // own: the SVG has columns for lanes that the text's width folds
        // into "others".
        // Lays out the events from `events` after `plan`, each row to `sink`.
        void lay_out(const Plan& plan, Channel<Batch>& events, const std::function<void(Row&&)>& sink)
        {
            Layout rows(plan, layout_, sink);
            std::vector<Event> got;
            if (drain(events, got, [&rows](const std::vector<Event>& all) {
                    for (const Event& e : all)
                        rows.take(e);
                }))
                rows.finish();
        }

        // The rows, packed in batches, to the threads that draw them.
        void lay_out(const Plan& plan, Channel<Batch>& events, Channel<Batch>& rows_to)
        {
            stage([&] {
                Packer<Row> batches(k_batch, std::vector{&rows_to});
                lay_out(plan, events, [&](Row&& row) { batches.add(row); });
                batches.hand_on();
            });
            rows_to.close();
        }

        void lay_out() { lay_out(plan_, events_, to_text_); }

        // On one core, the text is drawn as its rows come, on the layout's
        // thread: packed, handed on and unpacked, they cost it a tenth more.
        void lay_out_and_draw()
        {
            constexpr std::size_t k_block = 64 << 10;
            std::string block;
            const auto write = [&] {
                to_.text.write(block.data(), static_cast<std::streamsize>(block.size()));
                block.clear();
            };
            stage([&] {
                TextDrawing own(plan_, to_.text_options);
                lay_out(plan_, events_, [&](Row&& row) {
                    own.row(row, block);
                    if (block.size() >= k_block)
                        write();
                });
            });
            write();
            to_text_.close();
        }
        void lay_out_svg() { lay_out(to_.svg_plan != nullptr ? *to_.svg_plan : plan_, svg_events_, to_svg_); }

        // Each text thread draws a batch into a block of its own; the blocks
        // are written in the order of their batches.
        void draw_text()
        {
            TextDrawing own(plan_, to_.text_options);
            std::string block;
            std::vector<Row> rows;
            while (const auto got = text_rows_.take()) {
                block.clear();
                const bool drawn = !text_failed_ && stage([&] {
                    packed::unpack_all(got->second->bytes, got->second->count, rows);
                    for (const Row& row : rows)
                        own.row(row, block);
                });
                text_failed_ = text_failed_ || !drawn;
                text_writing_.run(got->first, [&] {
                    if (drawn)
                        to_.text.write(block.data(), static_cast<std::streamsize>(block.size()));
                });
            }
        }

        // So with the SVG: each thread measures and draws a batch of its own;
        // they place their batches, and write them, in the batches' order.
        void draw_svg()
        {
            SvgDrawing& svg = *to_.svg;
            SvgDrawing::Block own(svg);
            std::vector<Row> rows;
            while (const auto got = svg_rows_.take()) {
                bool drawn = !svg_failed_ && stage([&] {
                    packed::unpack_all(got->second->bytes, got->second->count, rows);
                    own.measure(rows);
                });
                svg_placing_.run(
                    got->first, [&] { drawn = drawn && !svg_failed_ && stage([&] { own.place(svg); }); });
                drawn = drawn && stage([&] { own.draw(); });
                svg_writing_.run(got->first, [&] {
                    drawn = drawn && !svg_failed_ && stage([&] { own.write(svg); });
                    svg_failed_ = svg_failed_ || !drawn;
                });
            }
        }

        int fd_;
        off_t size_;
        const std::string& name_;
        const Plan& plan_;
        const LayoutOptions& layout_;
        const Drawers& to_;
        const EventFile* kept_;
        const FifoTest& fifos_;
        std::atomic<bool> whole_ = true;
        Channel<Batch> events_{k_in_flight};
        Channel<Batch> to_json_{k_in_flight};
        using Linked = std::pair<Batch, std::shared_ptr<const std::vector<JsonDrawing::Links>>>;
        Channel<Linked> json_linked_{k_in_flight};
        Numbered<Linked> json_batches_{json_linked_};
        Turn json_writing_;
        std::atomic<bool> json_failed_ = false;
        std::optional<JsonDrawing::Blocks> json_blocks_;
        Channel<Batch> svg_events_{k_in_flight};
        Channel<Batch> to_otlp_{k_in_flight};
        Channel<Batch> to_text_{k_in_flight};
        Channel<Batch> to_svg_{k_in_flight};
        Numbered<Batch> text_rows_{to_text_};
        Turn text_writing_;
        std::atomic<bool> text_failed_ = false;
        Numbered<Batch> svg_rows_{to_svg_};
        Turn svg_placing_;
        Turn svg_writing_;
        std::atomic<bool> svg_failed_ = false;
    };

} // namespace

std::optional<TraceStats> plan_pass(
    int fd, const std::string& name, Planner& planner, off_t& size, EventFile* keep, const FifoTest& fifos)
{
    size = -1;
    const off_t bytes = file_size(fd);
    if (keep == nullptr) {
        ParallelReader reader([&](const Event& e) { planner.take(e); }, parsing_threads(6, bytes), fifos);
        if (!read_through(fd, reader, name, size))
            return std::nullopt;
        return reader.stats();
    }
    // Kept, the events are read whole, and a thread of their own writes
    // them out and plans the lanes, as the pass goes on.  On one core the
    // planner takes each event as it is made: unpacked again for it, they
    // cost the pass a twentieth.
    const bool one_core = cores_for(bytes) == 1;
    EventFiler keeper(*keep, one_core ? nullptr : &planner);
    Packer<Event> batches(k_batch, std::vector{&keeper.batches});
    // Three parse as fast as the thread that makes the events takes their lines.
    ParallelReader reader(
        [&](const Event& e) {
            if (one_core)
                planner.take(e);
            batches.add(e);
        },
        parsing_threads(3, bytes), fifos);
    if (!read_through(fd, reader, name, size))
        return std::nullopt;
    batches.hand_on();
    if (!keeper.done()) {
        say("out of memory: the lanes could not be planned");
        return std::nullopt;
    }
    return reader.stats();
}

bool draw_pass(int fd, off_t size, const std::string& name, const Plan& plan, const LayoutOptions& layout,
    const Drawers& to, const EventFile* kept, const FifoTest& fifos)
{
    return SecondPass(fd, size, name, plan, layout, to, kept, fifos).run();
}

bool summary_pass(int fd, off_t size, const std::string& name, Summary& summary, const EventFile* kept,
    const FifoTest& fifos)
{
    if (kept != nullptr && kept->whole()) {
        std::vector<Event> events;
        return replay(*kept, [&](const Batch& batch) {
            packed::unpack_all(batch->bytes, batch->count, events);
            for (const Event& e : events)
                summary.take(e);
        });
    }
    ParallelReader reader([&](const Event& e) { summary.take(e); }, parsing_threads(6, size), fifos);
    return read_through(fd, reader, name, size);
}

} // namespace timeline
