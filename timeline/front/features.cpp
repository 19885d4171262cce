#include "front/features.hpp"

namespace timeline {

const Feature* lacking(Compression how)
{
    const Feature* needed = how == Compression::zstd ? &k_zstd : how == Compression::gzip ? &k_zlib : nullptr;
    return needed != nullptr && !needed->built ? needed : nullptr;
}

std::string built_without(const Feature& feature, const std::string& so_it_cannot)
{
    return "this timeline was built without " + std::string(feature.library) + ", so it cannot " +
        so_it_cannot + "; install " + std::string(feature.packages) + " and build again";
}

std::optional<std::string> unbuilt(const Args& args)
{
    if (args.save)
        if (const Feature* missing = lacking(compression_named(*args.save)))
            return built_without(*missing, "write " + *args.save);
    if (args.recorder == Args::Recorder::bpf && !k_bpf.built)
        return built_without(k_bpf, "record with --bpf");
    if (args.otlp && (args.otlp->empty() || is_url(*args.otlp)) && !k_curl.built)
        return built_without(k_curl, "send --otlp to a collector (a file it can write)");
    return std::nullopt;
}

std::string version_text()
{
    std::string with;
    std::string without;
    for (const Feature* f : k_features) {
        std::string& list = f->built ? with : without;
        list += (list.empty() ? "" : ", ") + std::string(f->what) + " (" +
            (f->built ? std::string(f->library) : "needs " + std::string(f->packages)) + ")";
    }
    return "timeline (procpair) " PROCPAIR_VERSION "\nwith: " + (with.empty() ? "none" : with) +
        "\nwithout: " + (without.empty() ? "none" : without) + "\n";
}

} // namespace timeline
