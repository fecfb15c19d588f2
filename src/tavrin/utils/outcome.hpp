#pragma once
// What one writer did with one file, carried up to the line a person reads: the file was written,
// already held what it should, was left alone for a reason the person can act on, or could not
// be written. A step reports success only for what was written or already current.

#include <string>
#include <utility>

namespace tavrin::outcome {

enum class Kind { installed, current, skipped, failed };

struct Outcome {
    Kind kind = Kind::current;
    // For `skipped` and `failed`: why, in words a person reads after the file's name.
    std::string reason;

    static Outcome installed() { return {Kind::installed, {}}; }
    static Outcome current() { return {Kind::current, {}}; }
    static Outcome skipped(std::string why) { return {Kind::skipped, std::move(why)}; }
    static Outcome failed(std::string why) { return {Kind::failed, std::move(why)}; }

    bool wrote() const { return kind == Kind::installed; }
    // Written or already current: what a step may report as done.
    bool ok() const { return kind == Kind::installed || kind == Kind::current; }

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

}  // namespace tavrin::outcome
