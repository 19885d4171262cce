// How each style of the layout looks, in the text and in the SVG.
#pragma once

#include "drawing/layout.hpp"

#include <array>
#include <cstddef>

namespace timeline {

struct Look {
    const char* css; // the SVG class
    const char* ansi; // the terminal colour
};

// By Style, in its order.
inline constexpr std::array<Look, 8> k_looks{{
    {"plain", ""},
    {"fork", "36"},
    {"signal", "33"},
    {"output", "32"},
    {"input", "34"},
    {"error", "31"},
    {"end", "35"},
    {"gap", "2"},
}};

inline const Look& look(Style style) { return k_looks.at(static_cast<std::size_t>(style)); }

} // namespace timeline
