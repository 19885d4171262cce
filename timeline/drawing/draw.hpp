// Draws a laid-out diagram, row by row as the layout hands them on: as text
// for a terminal, or as one standalone SVG; and the events, for a trace
// viewer.  None holds the drawing whole: text and JSON go out as they are
// drawn, and the SVG's start is written again once its height is known (or,
// where it cannot be, its rows wait in a temporary file).
#pragma once

#include "analysis/summary.hpp"
#include "drawing/layout.hpp"
#include "drawing/plan.hpp"
#include "drawing/writer.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

struct TextOptions {
    int width = 80; // columns
    bool colour = false; // ANSI colours, for a terminal
};

// The columns of lanes that a text drawing of `width` has room for: a lane
// is never narrower than a width at which its head and notes still tell
// themselves apart.
int columns_that_fit(int width);

// The SVG's lanes: a column for each lane alive at once, up to what a
// window that shows the drawing whole still lets one read.
inline constexpr int k_svg_columns = 32;

// The most characters of one string that a text drawing of `width` shows:
// a note's lines, each at most the drawing's width.
int text_shows(int width);

class TextDrawing {
public:
    explicit TextDrawing(const Plan& plan, const TextOptions& options);
    ~TextDrawing();
    TextDrawing(const TextDrawing&) = delete;
    TextDrawing& operator=(const TextDrawing&) = delete;
    // Each appends its lines to `into`: the drawing's head, or a row's.
    // Rows need nothing but the plan, so several drawings may draw the
    // rows of one plan side by side.
    void head(std::string& into);
    void row(const Row& row, std::string& into);

private:
    struct Painter;
    std::unique_ptr<Painter> painter_;
};

// The text drawing as a writer, to `out`: its head, with `before` it, at
// once, its rows as they come, and under them, what the recording lost.
class TextWriter : public Writer {
public:
    TextWriter(
        std::ostream& out, const Plan& plan, const TextOptions& options, const std::string& before = {});
    void row(const Row& row) override;
    bool finish(const Recorded& recorded) override;

private:
    std::ostream& out_;
    TextDrawing drawing_;
    std::string block_;
};

class SvgDrawing : public Writer {
public:
    // Rows go straight to a seekable `out`, whose start finish() writes
    // again with the height; with `body`, a temporary file, they wait there
    // until finish() knows the height.
    SvgDrawing(std::ostream& out, const Plan& plan, std::FILE* body);
    ~SvgDrawing();
    SvgDrawing(const SvgDrawing&) = delete;
    SvgDrawing& operator=(const SvgDrawing&) = delete;
    void row(const Row& row) override;
    // With --summary: how many were at work, as a band beside the time
    // axis, which `at_work` must outlast the drawing to draw.
    void show_at_work(const Concurrency& at_work);
    // Writes the whole document; false if the temporary file failed.
    bool finish(const Recorded& recorded) override;
    // Why it failed: an errno value, or 0 where there was none to write to.
    int body_error() const;

    // Rows a block at a time, on the engine's threads (drawing/blocks.hpp).
    class Block;

private:
    struct Document; // the document as written so far
    std::unique_ptr<Document> document_;
};

// The events in the Trace Event Format, for a trace viewer: written as
// they come, from the plan's lanes; the system's own files only with `all`.
class JsonDrawing : public Writer {
public:
    JsonDrawing(std::ostream& out, const Plan& plan, bool all = false);
    ~JsonDrawing();
    JsonDrawing(const JsonDrawing&) = delete;
    JsonDrawing& operator=(const JsonDrawing&) = delete;
    void event(const Event& e) override;
    // Ends the document, with what the recording lost; false if it could not be written.
    bool finish(const Recorded& recorded) override;

    // Events a block at a time, on the engine's threads (drawing/blocks.hpp).
    struct Links;
    class Blocks;

private:
    struct Writer;
    std::unique_ptr<Writer> writer_;
};

// A whole trace drawn at once, the text and the SVG each from a layout of
// its own, for the tests and the fuzz target.
struct Drawings {
    std::string text;
    std::string svg;
    std::string json;
};
Drawings draw(const Trace& trace, const TextOptions& options, const Selection& selection = {},
    const LayoutOptions& layout = {});

} // namespace timeline
