#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tamrel {

// Training would hold more in the candidates of growing leaves than a forest may: what() says
// how much one leaf holds and what the forest may hold in all.
class GrowthLimitError : public std::runtime_error {
  public:
    GrowthLimitError(std::uint64_t leafBytes, std::uint64_t limitBytes)
        : std::runtime_error("the growing leaves of chosen splits would hold more than " +
                             mebibytes(limitBytes) + " MiB (" + mebibytes(leafBytes) +
                             " MiB a leaf)"),
          leafBytes(leafBytes),
          limitBytes(limitBytes) {}

    std::uint64_t getLeafBytes() const { return leafBytes; }
    std::uint64_t getLimitBytes() const { return limitBytes; }

  private:
    static std::string mebibytes(std::uint64_t bytes) {
        const std::uint64_t tenths = (bytes * 10 + (1u << 19)) >> 20;
        return std::to_string(tenths / 10) +
               (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
    }

    std::uint64_t leafBytes;
    std::uint64_t limitBytes;
};

}  // namespace tamrel
