// How the layout's notes and labels say things: times, byte counts, the
// bytes a call moved, a signal's fate and origin.
#pragma once

#include "drawing/layout.hpp"
#include "drawing/plan.hpp"
#include "trace.hpp"

#include <string>
#include <string_view>

namespace timeline::wording {

// Notes in different lanes share a row where they happened in the
// millisecond that the row's time shows: a row's time is its first
// note's, and never more than half a millisecond from any other's.
bool same_moment(double a, double b);

std::string seconds_text(double seconds); // "0.3 s", "2 s"
std::string bytes_text(long bytes); // "1 byte", "3.7 kB"
std::string misses_text(int misses); // " (after 2 misses)"
std::string fate_text(const Event& e); // " caught", " ends it"
// Where a signal that no drawn process sent came from: a traced one that
// is not drawn, one outside the trace, or the system.
std::string origin_text(const Event& e, const Plan& plan, const LayoutOptions& options);
// A sleep, as its note says it: what it asked, and what cut it short.
std::string sleep_text(const Event& e);

// What a read or write moved, as its note says it: its bytes quoted,
// cut on a character's boundary, or their count where they are no text.
std::string data(std::string_view text, long bytes);
// The part of a read's bytes from `offset` on that one write gave it:
// quoted as far as strace's string shows it, else counted.
std::string part_of(std::string_view text, long offset, long bytes);

// Marks `bytes`, at `at` in the note, as what it quotes, if they are quoted.
void quote(Note& note, std::size_t at, std::string_view bytes);
// Ends a note with an aside.
void add_aside(Note& note, std::string_view aside);

// Whether a read or write may join a run: a call whose text a note
// could not show anyway, a write whose note shows only its count, or a
// read of a file.
bool joins_runs(const Event& e, PlaceKind where);

// What the drawing calls a process at the end of a pipe: its program.
std::string program_of(std::string role);

} // namespace timeline::wording
