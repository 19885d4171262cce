// How the engine's threads make the SVG and the JSON fast, apart from the
// writers' own interface: rows and events a block at a time, measured,
// drawn or formatted side by side, and placed and written in their order.
// The bytes are those that the writers write one row or event at a time.
#pragma once

#include "drawing/draw.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace timeline {

// Rows a batch at a time, on several threads, each with a Block of its
// own: measuring and drawing a batch needs nothing but the batch, and
// go on side by side; placing and writing go in the batches' order.
class SvgDrawing::Block {
public:
    explicit Block(const SvgDrawing& drawing);
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    void measure(std::span<const Row> rows); // the rows, which must last until draw() returns
    void place(SvgDrawing& drawing);
    void draw();
    void write(SvgDrawing& drawing);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

struct JsonDrawing::Links {
    long flow = 0; // the id of its first flow
};

// The ids of each event's flows follow those before it, and are counted
// in order, block after block; each block is then formatted on any
// thread, and the blocks go out in their order.
class JsonDrawing::Blocks {
public:
    explicit Blocks(JsonDrawing& drawing)
        : drawing_(drawing)
    {
    }
    void link(std::span<const Event> events, std::vector<Links>& links);
    void format(std::span<const Event> events, std::span<const Links> links, std::string& block) const;
    void write(std::string_view block);

private:
    JsonDrawing& drawing_;
};

} // namespace timeline
