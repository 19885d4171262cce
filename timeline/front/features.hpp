// What this build of timeline can do, where a feature needs a library that
// the build may have been made without: --version lists them, and a feature
// asked of a build without it says which package it lacks.
#pragma once

#include "engine/compressed.hpp"
#include "front/options.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace timeline {

struct Feature {
    std::string_view what; // as --version names it
    std::string_view library; // what the build lacked
    std::string_view packages; // Debian's, that give it
    bool built;
};

inline constexpr Feature k_zstd{".zst traces", "libzstd", "libzstd-dev", TIMELINE_HAS_ZSTD != 0};
inline constexpr Feature k_zlib{".gz traces", "zlib", "zlib1g-dev", TIMELINE_HAS_ZLIB != 0};
inline constexpr Feature k_bpf{"--bpf", "libbpf", "libbpf-dev, clang and bpftool", TIMELINE_HAS_BPF != 0};
inline constexpr Feature k_curl{
    "--otlp to a collector", "libcurl", "libcurl4-openssl-dev", TIMELINE_HAS_CURL != 0};
inline constexpr std::array k_features{&k_zstd, &k_zlib, &k_bpf, &k_curl};

// The feature that reading or writing `how` needs, where this build lacks it.
const Feature* lacking(Compression how);

// "this timeline was built without libzstd, so it cannot read run.zst;
// install libzstd-dev and build again"
std::string built_without(const Feature& feature, const std::string& so_it_cannot);

// Why `args` asks of this build what it cannot do, if it does: its --save,
// its --bpf, or its --otlp to a collector.  (A trace read is told by its first bytes, when opened.)
std::optional<std::string> unbuilt(const Args& args);

// --version: the version, then what this build has and lacks.
std::string version_text();

} // namespace timeline
