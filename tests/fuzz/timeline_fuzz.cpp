// A libFuzzer target for the trace reader and the drawings: whatever the
// input, fed whole or in chunks, on worker threads or not, the reader reads
// it alike, and plans the same lanes; --only ends; the text drawing holds
// no control character but its newlines, and no line wider than its width,
// as the C library counts a terminal's
// columns; the SVG is well-formed XML, and the JSON is JSON, each of its
// flows with both ends.  tests/fuzz/run fuzzes it; CTest runs its
// checks on the recorded traces (replay.cpp).

#include "drawing/draw.hpp"
#include "drawing/layout.hpp"
#include "drawing/plan.hpp"
#include "engine/parallel_reader.hpp"
#include "trace.hpp"

#include "columns.hpp"

#include <libxml/parser.h>

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace {

// The first C0 or C1 control in UTF-8 text, other than a newline; -1 if none.
long first_control(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b < 0x20 && b != '\n') || b == 0x7f)
            return static_cast<long>(i);
        // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
        if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return static_cast<long>(i);
    }
    return -1;
}

// Whether `s`, from `at`, starts with one JSON value (RFC 8259), which it
// then skips, with the spaces around it.
class Json {
public:
    explicit Json(std::string_view s)
        : s_(s)
    {
    }
    bool whole() { return value(0) && (space(), at_ == s_.size()); }

private:
    void space()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) { return at_ < s_.size() && s_[at_] == c && (++at_, true); }
    bool word(std::string_view w) { return s_.substr(at_).starts_with(w) && (at_ += w.size(), true); }
    bool digits()
    {
        const std::size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
            ++at_;
        return at_ > from;
    }
    bool number()
    {
        take('-');
        if (!take('0') && !digits())
            return false;
        if (take('.') && !digits())
            return false;
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            return digits();
        }
        return true;
    }
    bool string()
    {
        if (!take('"'))
            return false;
        while (at_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (at_ >= s_.size())
                return false;
            const char e = s_[at_++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++at_)
                    if (at_ >= s_.size() || std::isxdigit(static_cast<unsigned char>(s_[at_])) == 0)
                        return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    template <typename Item> bool list(char close, Item&& item, int depth)
    {
        space();
        if (take(close))
            return true;
        do {
            if (!item(depth))
                return false;
            space();
        } while (take(','));
        return take(close);
    }
    bool value(int depth)
    {
        space();
        if (depth > 64 || at_ >= s_.size())
            return false;
        switch (s_[at_]) {
        case '{':
            ++at_;
            return list(
                '}', [this](int d) { return (space(), string()) && (space(), take(':')) && value(d + 1); },
                depth);
        case '[':
            ++at_;
            return list(
                ']', [this](int d) { return value(d + 1); }, depth);
        case '"':
            return string();
        case 't':
            return word("true");
        case 'f':
            return word("false");
        case 'n':
            return word("null");
        default:
            return number();
        }
    }
    std::string_view s_;
    std::size_t at_ = 0;
};

// Whether every flow of the JSON has both its ends, a start and a finish
// of the same id.
bool flows_whole(std::string_view json)
{
    constexpr std::string_view k_id = ",\"id\":";
    std::map<std::string_view, int> ends;
    for (std::size_t at = json.find(k_id); at != std::string_view::npos; at = json.find(k_id, at + 1)) {
        const std::size_t from = at + k_id.size();
        const std::size_t to = json.find_first_not_of("0123456789", from);
        ++ends[json.substr(from, to - from)];
    }
    return std::all_of(ends.begin(), ends.end(), [](const auto& id) { return id.second == 2; });
}

void fail(const char* what, const std::string& drawing)
{
    (void)std::fprintf(stderr, "%s\n%s\n", what, drawing.c_str());
    std::abort();
}

// Two plans alike: the same start, the same lanes, with the same spans (how
// long each keeps its column included) and columns, and the same places.
bool same_plan(const timeline::Plan& a, const timeline::Plan& b)
{
    if (a.start != b.start || a.lanes.size() != b.lanes.size() || a.columns.of != b.columns.of ||
        !(a.places == b.places))
        return false;
    for (std::size_t i = 0; i < a.lanes.size(); ++i) {
        const auto lane = [](const timeline::Plan& p, std::size_t k) {
            return std::tuple(p.lanes[k].who, p.lanes[k].role, p.spans[k].open, p.spans[k].close,
                p.spans[k].kept, p.spans[k].preferred);
        };
        if (lane(a, i) != lane(b, i))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const timeline::Trace trace = timeline::read_trace(text);
    // Fed in chunks whose size the input picks, each overwritten once fed.
    std::size_t events = 0;
    {
        timeline::TraceReader reader([&](const timeline::Event&) { ++events; });
        const std::size_t step = size == 0 ? 1 : 1 + data[0] % 61;
        std::string chunk;
        for (std::size_t at = 0; at < text.size(); at += step) {
            chunk.assign(text.substr(at, step));
            reader.feed(chunk);
            chunk.assign(chunk.size(), '\x01');
        }
        reader.finish();
    }
    if (events != trace.events.size())
        fail("the reader read chunks otherwise than the whole", std::string(text));
    // On worker threads, in two chunks cut where the input says.
    {
        const std::size_t cut = size == 0 ? 0 : data[size - 1] * size / 256;
        std::size_t threaded = 0;
        timeline::Planner planner;
        timeline::ParallelReader reader(
            [&](const timeline::Event& e) {
                ++threaded;
                planner.take(e);
            },
            2);
        reader.take_chunk(text.substr(0, cut));
        reader.take_chunk(text.substr(cut));
        reader.finish();
        if (threaded != trace.events.size())
            fail("the reader read otherwise on threads", std::string(text));
        if (reader.stats().lines != trace.stats.lines || reader.stats().unparsed != trace.stats.unparsed)
            fail("the reader counted lines otherwise on threads", std::string(text));
        if (!same_plan(planner.finish(3), timeline::plan(trace, 3)))
            fail("the reader planned otherwise on threads", std::string(text));
    }
    // --only walks up each process's ancestry, which a garbled trace can
    // make loop: libFuzzer's timeout catches a walk that never ends.
    for (const char* only : {"sh", "1", "none"})
        (void)timeline::plan(trace, 3, {.only = {only}});
    std::string svg;
    for (const int width : {20, 80}) {
        const timeline::Drawings drawn = timeline::draw(trace, {.width = width, .colour = false});
        if (first_control(drawn.text) >= 0)
            fail("a control character in the text drawing", drawn.text);
        for (std::size_t at = 0; at < drawn.text.size();) {
            const std::size_t end = std::min(drawn.text.find('\n', at), drawn.text.size());
            if (harness::display_columns(std::string_view(drawn.text).substr(at, end - at)) >
                static_cast<std::size_t>(width))
                fail("a line wider than the text drawing", drawn.text);
            at = end + 1;
        }
        if (!Json(drawn.json).whole())
            fail("the JSON is not JSON", drawn.json);
        if (!flows_whole(drawn.json))
            fail("a flow of the JSON lacks an end", drawn.json);
        svg = drawn.svg;
    }
    xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "timeline.svg", nullptr,
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
    if (doc == nullptr)
        fail("the SVG is not well-formed XML", svg);
    xmlFreeDoc(doc);
    return 0;
}
