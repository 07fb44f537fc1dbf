// Results of the simulator's fallible steps: a value or a message that the
// service puts into its error answer.
#pragma once

#include <expected>
#include <string>

namespace kivo::sim {

template <typename T>
using Expected = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace kivo::sim
