#include "reading/lines.hpp"
#include "reading/reader.hpp"
#include "trace.hpp"

namespace timeline {

TraceReader::TraceReader(std::function<void(Event&&)> sink, FifoTest fifos)
    : reader_(std::make_unique<Reader>(std::move(sink), std::move(fifos)))
    , splitter_(std::make_unique<LineSplitter>())
    , piece_(std::make_unique<ParsedPiece>())
{
}

TraceReader::~TraceReader() = default;

void TraceReader::read(const PieceText& piece)
{
    parse_piece(piece, *piece_);
    for (const LineEntry& entry : piece_->entries)
        reader_->take(entry);
}

void TraceReader::feed(std::string_view chunk)
{
    splitter_->feed(chunk, [&](const PieceText& piece) { read(piece); });
}

void TraceReader::finish()
{
    const bool cut = splitter_->finish([&](const PieceText& piece) { read(piece); });
    reader_->finish(cut);
}

const TraceStats& TraceReader::stats() const { return reader_->stats(); }

Trace read_trace(std::string_view text)
{
    Trace trace;
    TraceReader reader([&](const Event& e) { trace.events.push_back(e); });
    reader.feed(text);
    reader.finish();
    trace.stats = reader.stats();
    return trace;
}

} // namespace timeline
