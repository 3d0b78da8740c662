// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>
#include <variant>

// Why something could not be done, in words for the user.
struct failure {
    std::string why;
    // Whether it may pass by itself, as what another user put at a name in
    // a shared directory or a full disk may, so that a service manager
    // tries again.
    bool may_pass = false;
};

// A value, or the failure that stands in its place: the one way in which the
// simulator's units say that something could not be done.
template <typename Value = std::monostate>
class [[nodiscard]] result {
public:
    result() requires std::is_same_v<Value, std::monostate> : held_(Value{}) {}
    // NOLINTNEXTLINE(google-explicit-constructor): a value or a failure is the result
    result(Value value) : held_(std::move(value)) {}
    // NOLINTNEXTLINE(google-explicit-constructor)
    result(failure problem) : held_(std::move(problem)) {}

    [[nodiscard]] explicit operator bool() const { return held_.index() == 0; }
    // As with std::optional, the value is taken only once it is known to be
    // there, and the failure once it is known to be one.
    [[nodiscard]] Value& operator*() { return *std::get_if<0>(&held_); }
    [[nodiscard]] Value const& operator*() const { return *std::get_if<0>(&held_); }
    [[nodiscard]] Value* operator->() { return std::get_if<0>(&held_); }
    [[nodiscard]] Value const* operator->() const { return std::get_if<0>(&held_); }
    [[nodiscard]] std::string const& why() const { return std::get_if<1>(&held_)->why; }
    [[nodiscard]] bool may_pass() const { return std::get_if<1>(&held_)->may_pass; }
    // The failure whole, to be passed on as it is.
    [[nodiscard]] failure const& failed() const { return *std::get_if<1>(&held_); }

    // The next step, taken only if this one succeeded.
    template <typename Step>
    [[nodiscard]] auto and_then(Step next) const -> decltype(next())
    {
        if (!*this)
            return failure{why()};
        return next();
    }

private:
    std::variant<Value, failure> held_;
};

// Success, for a result that carries no value.
inline result<> done()
{
    return {};
}
