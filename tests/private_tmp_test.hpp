// SPDX-License-Identifier: MIT
#pragma once

#include "child_process.hpp"
#include "private_tmp.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>

// A test whose /tmp is private and empty, so that the channels are its own.
class private_tmp_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(client_executable(), 0) << "cannot open " << HB_QUERY_PATH;
        ASSERT_GE(simulator_executable(), 0) << "cannot open " << HB_SIM_PATH;
        std::string const why = enter_private_tmp();
        if (!why.empty())
            GTEST_SKIP() << "no private /tmp for the channels (" << why << ")";
        become_subreaper();
        // The private /tmp starts empty for each test, however many share it.
        for (auto const& entry : std::filesystem::directory_iterator("/tmp"))
            std::filesystem::remove_all(entry.path());
    }

    void TearDown() override { kill_children(); }

    // Runs the client to its end; the sender, if still running, is left.
    static void run(child_process& query) { ASSERT_TRUE(query.wait()) << "the client did not end"; }

    static void expect_exit(int status, int code)
    {
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        EXPECT_EQ(WEXITSTATUS(status), code);
    }

    // The orphaned sender's exit status, once it has ended.
    static void expect_sender_exit(int code)
    {
        auto const status = wait_for_child();
        ASSERT_TRUE(status.has_value()) << "the sender did not end";
        expect_exit(*status, code);
    }
};
