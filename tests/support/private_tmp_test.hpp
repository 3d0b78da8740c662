// SPDX-License-Identifier: MIT
#pragma once

#include "child_process.hpp"
#include "private_tmp.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

// A test whose /tmp is private and empty, so that the channels are its own.
class private_tmp_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(client_executable(), 0) << "cannot open " << HB_QUERY_PATH;
        ASSERT_GE(simulator_executable(), 0) << "cannot open " << HB_SIM_PATH;
        auto const entered = enter_private_tmp();
        if (!entered)
            GTEST_SKIP() << "no private /tmp for the channels (" << entered.why() << ")";
        ASSERT_TRUE(become_subreaper())
            << "cannot keep the orphaned senders: " << std::strerror(errno);
        // The private /tmp starts empty for each test, however many share it.
        for (auto const& entry : std::filesystem::directory_iterator("/tmp"))
            std::filesystem::remove_all(entry.path());
    }

    void TearDown() override { kill_children(); }

    // The orphaned sender of a client that has ended.
    static testing::AssertionResult sender_exits_with(int code, pid_t other_than = -1)
    {
        return child_exits_with(code, "sender", other_than);
    }
};
