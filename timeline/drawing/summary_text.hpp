// The summary under the drawing, as text or as one JSON object: what each
// process did, how parallel the run was, its critical path, why each of
// a build's steps started when it did and what a change would buy, and
// where a failure came from.  Both read the facts that the summary
// worked out; neither works one out again.
#pragma once

#include "analysis/compare.hpp"
#include "analysis/summary.hpp"
#include "drawing/writer.hpp"

#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace timeline {

class SummaryText : public Writer {
public:
    // Lines of `width` columns at most.
    SummaryText(std::ostream& out, const Summary& summary, int width)
        : out_(out)
        , summary_(summary)
        , width_(width)
    {
    }
    bool finish(const Recorded& recorded) override;
    // Both sections and their headings.
    std::string text(int width, const Recorded& recorded) const;

private:
    std::string name(Proc who) const;
    std::string describe(Proc who, const Summary::Process& p) const;
    std::string ending(const Summary::Process& p) const;
    std::string others_failed(Proc who) const;
    std::vector<Proc> listed(const std::vector<Proc>& order) const;
    std::string after(const PathLink& s) const;
    // `slots`: the steps whose start a job slot held back, by how long.
    void path_text(std::string& out, int width, const std::unordered_map<Proc, double>& slots = {}) const;
    void what_if_text(std::string& out, int width, const Summary::Replayed& r) const;
    std::string started_text(const Started& why) const;
    void concurrency_text(std::string& out, int width) const;

    std::ostream& out_;
    const Summary& summary_;
    int width_;
};

class SummaryJson : public Writer {
public:
    SummaryJson(std::ostream& out, const Summary& summary)
        : out_(out)
        , summary_(summary)
    {
    }
    bool finish(const Recorded& recorded) override;
    // The facts, with what the recording lost.
    std::string json(const Recorded& recorded) const;

private:
    void concurrency_json(std::string& out) const;

    std::ostream& out_;
    const Summary& summary_;
};

// Two runs compared, in the drawing's place: as text, against the trace
// named `old_name`, or as JSON.
class ComparisonWriter : public Writer {
public:
    ComparisonWriter(std::ostream& out, Comparison comparison, std::string old_name, int width, bool json)
        : out_(out)
        , comparison_(std::move(comparison))
        , old_name_(std::move(old_name))
        , width_(width)
        , json_(json)
    {
    }
    bool finish(const Recorded& recorded) override;

private:
    std::ostream& out_;
    Comparison comparison_;
    std::string old_name_;
    int width_;
    bool json_;
};

} // namespace timeline
