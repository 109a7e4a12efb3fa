/*
 * Compile-time strings for the agent's version, its API version and the service's names, shared by
 * all includers.
 */
#pragma once
#include <string_view>

namespace utils {
inline constexpr std::string_view kAgentVersion = "1.0.0-00203";
inline constexpr std::string_view kAgentApiVersion = "0.3.39";
inline constexpr std::string_view kServiceName = "velkorn-service";
inline constexpr std::string_view kServiceDisplayName = "Brennock Orbix Identity Agent Service";
}  // namespace utils
