// Where the drawings go: the files that -o, --svg and --json name, each
// checked and opened before anything runs, so that no file is destroyed
// and a mistyped folder costs nothing.
#pragma once

#include "front/options.hpp"

#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

namespace timeline {

struct Outputs {
    std::ostream& text() { return text_file ? *text_file : std::cout; }
    std::string text_name = "stdout";
    bool text_at_terminal = false;
    std::optional<std::ofstream> text_file; // -o FILE
    std::optional<std::ofstream> svg;
    std::optional<std::ofstream> json;
};

// The outputs that `args` names, opened; none, having said why, if one
// cannot be, or would overwrite the trace being read, another output, or
// what else goes to stdout.
std::optional<Outputs> open_outputs(const Args& args);

// Finishes a drawing written to a file; false, having said why, if it
// could not be written whole.
bool close_output(std::ofstream& file, bool whole, const std::string& name);

} // namespace timeline
