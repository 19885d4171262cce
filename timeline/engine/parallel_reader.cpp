#include "engine/parallel_reader.hpp"

#include "reading/lines.hpp"
#include "reading/reader.hpp"

#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace timeline {

namespace {

    // Parsing a piece needs nothing but the piece, so pieces are parsed on
    // worker threads while the reader takes the ones before them, in order.
    // Pieces queue up across windows, so that the workers go on while the
    // next window is fetched; only so many are parsed ahead of the reader,
    // so that memory stays bounded whatever the lines.
    class Parsers {
    public:
        explicit Parsers(unsigned count)
        {
            for (unsigned i = 0; i < count; ++i)
                threads_.emplace_back([this] { work(); });
        }

        ~Parsers()
        {
            {
                const std::lock_guard lock(mutex_);
                stop_ = true;
            }
            work_.notify_all();
            for (std::thread& t : threads_)
                t.join();
        }

        Parsers(const Parsers&) = delete;
        Parsers& operator=(const Parsers&) = delete;

        // Queues `piece`, whose text must stay readable until it is taken;
        // with `copy`, a copy of it is queued.
        void queue(const PieceText& piece, bool copy)
        {
            bool start = false;
            {
                const std::lock_guard lock(mutex_);
                Piece& queued = pieces_.emplace_back();
                queued.text = piece;
                if (copy) {
                    queued.owned = std::make_unique<std::string>(piece.whole);
                    queued.text.whole = *queued.owned;
                }
                start = may_start();
            }
            // Else the reader wakes the workers as it takes pieces.
            if (start)
                work_.notify_one();
        }

        // How many pieces have been queued so far.
        std::size_t queued()
        {
            const std::lock_guard lock(mutex_);
            return taken_ + pieces_.size();
        }

        // Hands each piece, parsed, in order, to `take`, until `count`
        // pieces have been taken in all.
        template <typename Take> void take_until(std::size_t count, Take&& take)
        {
            while (true) {
                ParsedPiece parsed;
                std::unique_ptr<std::string> owned; // what the entries view, if copied
                bool wake_all = false;
                bool wake_one = false;
                {
                    std::unique_lock lock(mutex_);
                    if (taken_ >= count || pieces_.empty())
                        return;
                    if (!pieces_.front().ready && threads_.empty()) {
                        // Without workers, the reader parses each piece itself,
                        // into the storage of the piece before.
                        Piece& front = pieces_.front();
                        if (!spare_.empty()) {
                            front.parsed = std::move(spare_.back());
                            spare_.pop_back();
                        }
                        parse_piece(front.text, front.parsed);
                        front.ready = true;
                    } else if (!pieces_.front().ready) {
                        // The pieces taken since the workers were last told
                        // made room: they may be waiting for it.
                        work_.notify_all();
                        done_.wait(lock, [&] { return pieces_.front().ready; });
                    }
                    parsed = std::move(pieces_.front().parsed);
                    owned = std::move(pieces_.front().owned);
                    const bool full = !may_start();
                    ahead_bytes_ -= pieces_.front().bytes;
                    pieces_.pop_front();
                    wake_all = ++taken_ % k_wake == 0;
                    wake_one = full && may_start();
                }
                // Room for more pieces ahead, told a few pieces at a time: a
                // wake for each cost the reader a system call a piece.  Where
                // the pieces ahead filled their bytes, each piece taken makes
                // room for about one more: one worker is woken for it, not all.
                if (wake_all)
                    work_.notify_all();
                else if (wake_one)
                    work_.notify_one();
                take(parsed);
                give_back(std::move(parsed));
            }
        }

    private:
        struct Piece {
            PieceText text;
            std::unique_ptr<std::string> owned; // the text, where it was copied
            ParsedPiece parsed;
            bool ready = false;
            std::size_t bytes = 0; // what its entries take, once parsed
        };

        // A piece's storage goes back to the workers: freed in another
        // thread than the one that allocated it, it costs far more.  Not
        // more than a few pieces need, though: what a piece of short lines,
        // or of one very long line, took is let go.
        void give_back(ParsedPiece parsed)
        {
            parsed.clear();
            if (parsed.entries.capacity() * sizeof(LineEntry) > LineSplitter::k_piece_bytes)
                std::vector<LineEntry>().swap(parsed.entries);
            if (parsed.texts.capacity() > LineSplitter::k_piece_bytes * 2)
                std::string().swap(parsed.texts);
            const std::lock_guard lock(mutex_);
            if (spare_.size() < threads_.size() + 2)
                spare_.push_back(std::move(parsed));
        }

        // A worker's share: the next piece, once it is not too far ahead.
        void work()
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                work_.wait(lock, [&] { return stop_ || (next_ < taken_ + pieces_.size() && may_start()); });
                if (stop_)
                    return;
                const std::size_t j = next_++;
                const PieceText text = pieces_[j - taken_].text;
                ParsedPiece parsed;
                if (!spare_.empty()) {
                    parsed = std::move(spare_.back());
                    spare_.pop_back();
                }
                lock.unlock();
                parse_piece(text, parsed);
                lock.lock();
                Piece& done = pieces_[j - taken_];
                done.bytes = parsed.entries.capacity() * sizeof(LineEntry) + parsed.texts.capacity();
                ahead_bytes_ += done.bytes;
                done.parsed = std::move(parsed);
                done.ready = true;
                done_.notify_one(); // only the reader waits for a piece
            }
        }

        // Whether a worker may start on one more piece: so many are parsed
        // ahead of the reader at most, in so many bytes, and one more for
        // each worker.  A piece of short lines takes several times its text.
        bool may_start() const { return next_ < taken_ + k_ahead && ahead_bytes_ < k_ahead_bytes; }

        static constexpr std::size_t k_ahead = 64;
        static constexpr std::size_t k_ahead_bytes = 8 << 20;
        static constexpr std::size_t k_wake = 8;
        static_assert(k_wake < k_ahead);

        std::mutex mutex_;
        std::condition_variable work_;
        std::condition_variable done_;
        std::deque<Piece> pieces_; // queued and not yet taken, from piece number taken_ on
        std::size_t taken_ = 0;
        std::size_t next_ = 0; // the next piece for a worker
        std::size_t ahead_bytes_ = 0; // what the pieces parsed and not yet taken take
        std::vector<ParsedPiece> spare_;
        bool stop_ = false;
        std::vector<std::thread> threads_;
    };

    constexpr std::size_t k_all = std::numeric_limits<std::size_t>::max();

} // namespace

struct ParallelReader::Parts {
    Reader reader;
    LineSplitter splitter;
    Parsers parsers;

    Parts(std::function<void(Event&&)> sink, unsigned threads, FifoTest fifos)
        : reader(std::move(sink), std::move(fifos))
        , parsers(threads)
    {
    }

    // The pieces of `chunk`; a line that an earlier chunk cut is copied.
    void queue(std::string_view chunk)
    {
        splitter.feed(chunk, [&](const PieceText& piece) { parsers.queue(piece, piece.kept); });
    }

    void take_until(std::size_t count)
    {
        parsers.take_until(count, [&](const ParsedPiece& piece) {
            // The lines were parsed on other cores: their entries are
            // fetched several entries ahead, and then the text that the
            // reader reads of them a few ahead.
            constexpr std::size_t k_entries_ahead = 8;
            constexpr std::size_t k_ahead = 4;
            constexpr std::size_t k_cache_line = 64;
            const std::vector<LineEntry>& entries = piece.entries;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (i + k_entries_ahead < entries.size()) {
                    const auto* entry = reinterpret_cast<const char*>(&entries[i + k_entries_ahead]);
                    for (std::size_t at = 0; at < sizeof(LineEntry); at += k_cache_line)
                        __builtin_prefetch(entry + at);
                }
                if (i + k_ahead < entries.size() && entries[i + k_ahead].line) {
                    const LineEntry& next = entries[i + k_ahead];
                    __builtin_prefetch(next.line->args.data());
                    __builtin_prefetch(next.line->result.data());
                    if (next.io)
                        __builtin_prefetch(next.io->text.data());
                }
                reader.take(entries[i]);
            }
        });
    }
};

ParallelReader::ParallelReader(std::function<void(Event&&)> sink, unsigned threads, FifoTest fifos)
    : parts_(std::make_unique<Parts>(std::move(sink), threads, std::move(fifos)))
{
}

ParallelReader::~ParallelReader() = default;

void ParallelReader::take_window(std::string_view window)
{
    // The pieces of the window before are taken while the workers parse
    // this one's; then that window may go.
    const std::size_t before = parts_->parsers.queued();
    parts_->queue(window);
    parts_->take_until(before);
}

void ParallelReader::take_chunk(std::string_view chunk)
{
    parts_->queue(chunk);
    parts_->take_until(k_all);
}

void ParallelReader::finish(bool cut_short)
{
    Parts& p = *parts_;
    const bool cut = p.splitter.finish([&](const PieceText& piece) { p.parsers.queue(piece, piece.kept); });
    p.take_until(k_all);
    p.reader.finish(cut || cut_short);
}

const TraceStats& ParallelReader::stats() const { return parts_->reader.stats(); }

} // namespace timeline
