#include "drawing/place_names.hpp"
#include "drawing/wording.hpp"
#include "links/links.hpp"

namespace timeline {

std::string PlaceNames::operator()(const Event& e)
{
    using wording::program_of;
    std::string name = plan_.places.name(e.path, e.fd);
    if (takes_a_made_file(e, plan_.places)) {
        const Proc maker = e.sources.back().writer;
        return name + " (made by " + program_of(plan_.role(maker)) + " (" + std::to_string(maker.pid) + "))";
    }
    const Places::Pipe* p = plan_.places.pipe(e.path);
    if (p == nullptr || !mentioned_.insert(p).second)
        return name;
    const std::string writer = p->writer.pid != 0 ? program_of(plan_.role(p->writer)) : "";
    const std::string reader = p->reader.pid != 0 ? program_of(plan_.role(p->reader)) : "";
    if (!writer.empty() && !reader.empty())
        return name + " (" + writer + " → " + reader + ")";
    return name + (writer.empty() ? reader.empty() ? "" : " (to " + reader + ")" : " (from " + writer + ")");
}

} // namespace timeline
