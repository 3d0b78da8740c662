// SPDX-License-Identifier: MIT
#pragma once

#include <concepts>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

// A case of a table: its name is what GoogleTest shows for it and calls its
// test. Deriving from it brings the printer along.
struct named_case {
    char const* name;
};

// Constrained, so that GoogleTest takes it over its own printer of any type.
template <std::derived_from<named_case> Case>
// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for
void PrintTo(Case const& sample, std::ostream* out)
{
    *out << sample.name;
}

// The name of a parameterised test's case.
template <typename Case>
std::string case_name(::testing::TestParamInfo<Case> const& info)
{
    return info.param.name;
}
