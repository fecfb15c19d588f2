#pragma once
// An agent adapter for the refresh tests: it records the skills it is handed, answers a fixed
// coverage by the skills installer, and can fail its write.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::test {

// "<slug>/<source>" of each skill record ("-" without a source).
inline std::vector<std::string> skill_labels(const List& records) {
    std::vector<std::string> labels;
    for (const Value& record : records)
        labels.push_back(record["contextType"].as_string().substr(6) + "/" +
                         record["source"].string_or("-"));
    return labels;
}

class RecordingAdapter : public adapter::AgentAdapter {
  public:
    explicit RecordingAdapter(std::string name, bool covered = false, bool fails = false)
        : AgentAdapter({.name = std::move(name)}), covered_(covered), fails_(fails) {}
    void write_skills(const std::filesystem::path&, const List& skills) const override {
        if (fails_) throw std::runtime_error("cannot write");
        written = skill_labels(skills);
    }
    bool npx_covers_skills(const std::filesystem::path&) const override { return covered_; }
    // The labels of the last list handed over; none until then.
    mutable std::optional<std::vector<std::string>> written;

  private:
    bool covered_;
    bool fails_;
};

}  // namespace tavrin::test
