// Every program is tested at a terminal and through a pipe: these run a
// test suite, or a table of cases, in both modes.
#pragma once

#include "session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace harness {

inline const auto k_both_modes = testing::Values(Mode::terminal, Mode::pipe);

inline std::string mode_test_name(const testing::TestParamInfo<Mode>& info) { return mode_name(info.param); }

// Cases are named by their `name` field.
template <class Case> std::string case_mode_name(const testing::TestParamInfo<std::tuple<Case, Mode>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + mode_name(std::get<1>(info.param));
}

} // namespace harness

// A suite of TestWithParam<Mode>, run in both modes.
#define PROCPAIR_IN_BOTH_MODES(suite)                                                                        \
    INSTANTIATE_TEST_SUITE_P(Modes, suite, ::harness::k_both_modes, ::harness::mode_test_name)

// A suite of TestWithParam<std::tuple<Case, Mode>>, each case of `cases` in both modes.
#define PROCPAIR_CASES_IN_BOTH_MODES(suite, cases)                                                           \
    INSTANTIATE_TEST_SUITE_P(Cases, suite,                                                                   \
        testing::Combine(testing::ValuesIn(cases), ::harness::k_both_modes),                                 \
        [](const auto& info) { return ::harness::case_mode_name(info); })
