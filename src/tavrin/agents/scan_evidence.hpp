#pragma once
// The evidence a batch scan of transcripts gathers: for each transcript, the commits it mentions
// and those it produced, credited to the transcript's session.

#include <string>
#include <utility>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::adapter {

class ScanEvidence {
  public:
    // One transcript's (mentioned, produced) ids, as ShaMatcher::scan_transcript gives them.
    void add(const std::pair<std::vector<std::string>, std::vector<std::string>>& scan,
             const std::string& session_id) {
        for (const std::string& sha : scan.first) mentioned_[sha].push_back(session_id);
        for (const std::string& sha : scan.second) produced_[sha].push_back(session_id);
    }
    // The sessions of each commit, as merge_scan orders them.
    ShaSessions merged() const { return merge_scan(mentioned_, produced_); }

  private:
    ShaSessions mentioned_;
    ShaSessions produced_;
};

}  // namespace tavrin::adapter
