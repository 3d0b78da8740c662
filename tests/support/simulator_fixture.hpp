// SPDX-License-Identifier: MIT
#pragma once

#include "child_process.hpp"
#include "fake_service.hpp"
#include "private_tmp_test.hpp"

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

inline std::regex const printed_reply(R"(\d{2,3} bpm\n)");
// What the client prints of the empty reply.
inline std::string const no_reading = "\n";

inline process_options simulator_options(std::vector<std::string> arguments = {})
{
    process_options options;
    options.executable = simulator_executable();
    options.name = "hb_sim";
    options.role = "simulator";
    options.arguments = std::move(arguments);
    return options;
}

class simulator : public private_tmp_test {
protected:
    // Waits until the simulator says that it serves.
    static testing::AssertionResult serves(child_process& sim) { return sim.prints("serving"); }

    // Stops the simulator as a user would; it must end with status 0.
    static testing::AssertionResult stops(child_process& sim, int signal_number = SIGTERM)
    {
        sim.signal(signal_number);
        return sim.exits_with(0);
    }

    // Waits until the condition holds; fails at the deadline or as soon as
    // the simulator has ended.
    template <typename Condition>
    static testing::AssertionResult eventually(child_process& sim, Condition condition)
    {
        bool const settled = poll_until([&] { return condition() || !sim.running(); });
        if (condition())
            return testing::AssertionSuccess();
        if (settled)
            return testing::AssertionFailure() << "the simulator " << ending_of(sim.status())
                                               << "; its standard error: " << sim.errors();
        return testing::AssertionFailure() << "not within " << patience.count() << " ms";
    }

    // Runs one client against the simulator; what it printed goes to
    // `printed`.
    static testing::AssertionResult query(child_process const& sim, std::string& printed)
    {
        child_process client;
        if (auto exited = client.exits_with(0); !exited)
            return exited;
        printed = client.output();
        return sender_exits_with(0, sim.pid());
    }

    // One query, answered with a well-formed reading.
    static testing::AssertionResult reads_well(child_process const& sim)
    {
        std::string printed;
        if (auto asked = query(sim, printed); !asked)
            return asked;
        if (!std::regex_match(printed, printed_reply))
            return testing::AssertionFailure() << "the client printed \"" << printed << "\"";
        return testing::AssertionSuccess();
    }

    // One query, answered with exactly this.
    static testing::AssertionResult answers(child_process const& sim, std::string const& expected)
    {
        std::string printed;
        if (auto asked = query(sim, printed); !asked)
            return asked;
        if (printed != expected)
            return testing::AssertionFailure()
                   << "the client printed \"" << printed << "\", not \"" << expected << "\"";
        return testing::AssertionSuccess();
    }

    // Queries until the reply is this, as a live source's reading comes to
    // be; fails at the deadline with the last reply.
    static testing::AssertionResult comes_to_answer(child_process const& sim,
                                                    std::string const& expected)
    {
        std::string printed;
        if (poll_until([&] { return query(sim, printed) && printed == expected; }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "the client still printed \"" << printed << "\", not \"" << expected << "\"";
    }

    // The replies of a simulator started with these arguments to a run of
    // queries, one after the other.
    static testing::AssertionResult replies_of(std::vector<std::string> const& arguments,
                                               int queries, std::vector<std::string>& replies)
    {
        child_process sim(simulator_options(arguments));
        if (auto served = serves(sim); !served)
            return served;
        replies.resize(static_cast<std::size_t>(queries));
        for (auto& reply : replies)
            if (auto asked = query(sim, reply); !asked)
                return asked;
        return stops(sim);
    }
};
