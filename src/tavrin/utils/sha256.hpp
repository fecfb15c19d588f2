#pragma once
// SHA-256 with lower-case hexadecimal output, in one call or streamed.

#include <memory>
#include <string>
#include <string_view>

namespace tavrin {

std::string sha256_hex(std::string_view data);

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // Finishes the digest; the object must not be updated afterwards.
    std::string hex_digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavrin
