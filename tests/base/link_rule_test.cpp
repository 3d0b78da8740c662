// SPDX-License-Identifier: MIT
#include "link_rule.hpp"
#include "named_case.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uid_t me = 1000;
constexpr uid_t other = 4242;
constexpr uid_t root = 0;

// Who owns a link or file in a directory of this owner and mode, and
// whether the kernel's protections would let `me` follow or write it.
struct ownership_case : named_case {
    uid_t owner;
    uid_t directory_owner;
    mode_t directory_mode;
    bool followed;
    bool written;
};

std::vector<ownership_case> const ownership_cases = {
    {{"OwnInTmp"}, me, root, 01777, true, true},
    {{"RootsInTmp"}, root, root, 01777, true, true},
    {{"OthersInTmp"}, other, root, 01777, false, false},
    {{"OthersInGroupSticky"}, other, root, 01770, true, false},
    {{"OthersNotSticky"}, other, root, 0777, true, true},
    {{"OthersInTheirOwnSharedDirectory"}, other, other, 01777, true, true},
    // Writable by others but not by its group, it is shared all the same.
    {{"OthersInOthersWritableSticky"}, other, root, 01707, false, false},
    // In a user namespace, /tmp's root and the other user both appear as
    // the overflow user, nobody, 65534 on Linux.
    {{"UnmappedInUnmappedTmp"}, 65534, 65534, 01777, false, false},
};

class base_link_rule : public ::testing::TestWithParam<ownership_case> {};

TEST_P(base_link_rule, IsTheKernelsProtectionOfSharedDirectories)
{
    auto const& sample = GetParam();
    EXPECT_EQ(kernel_would_follow(sample.owner, sample.directory_owner, sample.directory_mode, me),
              sample.followed);
    EXPECT_EQ(kernel_would_write(sample.owner, sample.directory_owner, sample.directory_mode, me),
              sample.written);
}

INSTANTIATE_TEST_SUITE_P(, base_link_rule, ::testing::ValuesIn(ownership_cases),
                         case_name<ownership_case>);

} // namespace
