#pragma once
// The status snapshot for the administrator's status tool, bound to the components that own
// each fact.
#include <chrono>
#include <stop_token>
#include <string>

#include "status/writer.hpp"

namespace service {

// Seconds between two writes when nothing is reported meanwhile: the configuration value
// "status_refresh_period", 30 when absent, invalid or below 1.
inline constexpr std::chrono::seconds kStatusRefresh{30};
std::chrono::seconds StatusRefreshPeriod();

// The facts of the running agent: device status, configuration, flags, databases, offline limits.
status::Sources AgentStatusSources();

// What the pipe thread last said of the sign-in pipe, for the snapshot: "serving", or
// "not serving (why)".
void RecordSignInPipe(std::string state);

// Writes D/agent_status.json until the stop fires.
void RunStatusWriter(std::stop_token stop);

}  // namespace service
