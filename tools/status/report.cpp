#include "status/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <system_error>

#include "platform/process_identity.hpp"
#include "utils/device_status.hpp"
#include "utils/files.hpp"

namespace statustool {
namespace {

using Json = core::json::Json;

// The error of a failed read is dropped, so callers cannot tell a missing file from an unreadable
// one.
std::optional<std::string> readText(const std::filesystem::path& p) {
  auto bytes = utils::ReadFileToBytes(p);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// The last part of a file: a log is rotated at about 1 MiB, the errors wanted are near its end.
std::string tail(const std::filesystem::path& p, std::uintmax_t max) {
  auto text = readText(p);
  if (!text) return {};
  // The whole file is read first and its front is then cut off. The cut can fall inside a line, so
  // the first line may be a fragment.
  if (text->size() > max) text->erase(0, text->size() - max);
  return *text;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// Only the text form spells out that 0 means no limit; the JSON keeps the plain number. 30 with
// "days" gives "30 days", 5 with an empty unit gives "5".
std::string limitText(std::int64_t v, std::string_view unit) {
  if (v == 0) return "0 (no limit)";
  return unit.empty() ? std::to_string(v) : fmt::format("{} {}", v, unit);
}

// A time of 0 means it never happened: null in JSON, "never" in text.
Json timeJson(std::int64_t t) { return t == 0 ? Json(nullptr) : Json(UtcTime(t)); }
std::string timeText(std::int64_t t) { return t == 0 ? "never" : UtcTime(t); }

// One printed field: its name, its JSON value, its text.
struct Field {
  std::string name;
  Json json;
  std::string text;
  std::vector<std::string> lines;  // indented lines under it (lists)
};

std::vector<Field> fields(const Findings& f, const Verdict& v) {
  std::vector<Field> out;
  const auto add = [&](std::string name, Json j, std::string text) { out.push_back({std::move(name), std::move(j), std::move(text), {}}); };
  add("data_folder", f.dataFolder.string(), f.dataFolder.string());
  add("health", v.health, fmt::format("{} (exit {})", v.health, v.exitCode));
  add("agent_running", f.agentRunning, yesNo(f.agentRunning));
  add("device_status", f.deviceStatus ? Json(*f.deviceStatus) : Json(nullptr), f.deviceStatus.value_or("unknown"));
  add("tenant", f.tenant, f.tenant.empty() ? "unknown" : f.tenant);
  add("host", f.host, f.host.empty() ? "unknown" : f.host);
  const status::Snapshot* s = f.snapshot ? &*f.snapshot : nullptr;
  const auto snap = [&](std::string name, auto get, auto text) {
    if (s == nullptr) {
      add(std::move(name), nullptr, "unknown");
    } else {
      add(std::move(name), get(*s), text(*s));
    }
  };
  snap("pid", [](auto& s) { return Json(s.pid); }, [](auto& s) { return std::to_string(s.pid); });
  snap("agent_version", [](auto& s) { return Json(s.agent_version); }, [](auto& s) { return s.agent_version; });
  snap("agent_state", [](auto& s) { return Json(s.state); },
       [](auto& s) { return s.state.empty() ? std::string("unknown") : s.state; });
  snap("started_at", [](auto& s) { return timeJson(s.started_at); }, [](auto& s) { return timeText(s.started_at); });
  snap("snapshot_written_at", [](auto& s) { return timeJson(s.written_at); },
       [](auto& s) { return timeText(s.written_at); });
  snap("cloud_session_up", [](auto& s) { return Json(s.cloud_session_up); },
       [](auto& s) { return yesNo(s.cloud_session_up); });
  snap("cloud_session_since", [](auto& s) { return timeJson(s.cloud_session_since); },
       [](auto& s) { return timeText(s.cloud_session_since); });
  snap("master_key_held", [](auto& s) { return Json(s.master_key_held); },
       [](auto& s) { return yesNo(s.master_key_held); });
  snap("verifier_db_ready", [](auto& s) { return Json(s.verifier_db_ready); },
       [](auto& s) { return yesNo(s.verifier_db_ready); });
  snap("last_sync", [](auto& s) { return timeJson(s.last_sync); }, [](auto& s) { return timeText(s.last_sync); });
  snap("journal_waiting", [](auto& s) { return s.journal_waiting < 0 ? Json(nullptr) : Json(s.journal_waiting); },
       [](auto& s) { return s.journal_waiting < 0 ? std::string("unknown") : std::to_string(s.journal_waiting); });
  snap("offline_credentials_expiration",
       [](auto& s) { return Json(s.offline_policy.offline_credentials_expiration); },
       [](auto& s) { return limitText(s.offline_policy.offline_credentials_expiration, "days"); });
  snap("offline_failed_login_attempts", [](auto& s) { return Json(s.offline_policy.offline_failed_login_attempts); },
       [](auto& s) { return limitText(s.offline_policy.offline_failed_login_attempts, ""); });
  snap("offline_failed_login_delay", [](auto& s) { return Json(s.offline_policy.offline_failed_login_delay); },
       [](auto& s) { return fmt::format("{} minutes", s.offline_policy.offline_failed_login_delay); });

  snap("sign_in_pipe", [](auto& s) { return s.sign_in_pipe.empty() ? Json(nullptr) : Json(s.sign_in_pipe); },
       [](auto& s) { return s.sign_in_pipe.empty() ? std::string("unknown") : s.sign_in_pipe; });

  Field users{"users", Json::array(), "unknown", {}};
  if (s != nullptr) {
    users.text = std::to_string(s->users.size());
    std::size_t width = 4;
    for (const auto& u : s->users) width = std::max(width, u.name.size());
    for (const auto& u : s->users) {
      users.json.push_back(
          Json{{"name", u.name}, {"status", u.status}, {"last_sign_in", timeJson(u.last_sign_in)}});
      users.lines.push_back(fmt::format("{:<{}}  {:<9}  last sign-in {}", u.name, width,
                                        u.status.empty() ? "unknown" : u.status, timeText(u.last_sign_in)));
    }
  } else {
    users.json = nullptr;
  }
  out.push_back(std::move(users));
  Field errors{"recent_errors", Json::array(), std::to_string(f.recentErrors.size()), f.recentErrors};
  for (const auto& e : f.recentErrors) errors.json.push_back(e);
  out.push_back(std::move(errors));
  Field problems{"problems", Json::array(), v.problems.empty() ? "none" : std::to_string(v.problems.size()), {}};
  for (const auto& p : v.problems) {
    problems.json.push_back(p);
    problems.lines.push_back("- " + p);
  }
  out.push_back(std::move(problems));
  return out;
}

}  // namespace

// Formats 0 as 1970-01-01T00:00:00Z; timeJson and timeText catch 0 before they call this.
std::string UtcTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  // The two platform calls take their arguments in opposite order.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::vector<std::string> LastErrorLines(std::string_view text, std::size_t count) {
  std::deque<std::string> found;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, so a last line without a newline
    // would be read again forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The level is the field after the time (whose value has no spaces); a message may quote
    // the same words later on the line.
    const auto at = line.find(" level=");
    if (at == std::string_view::npos) continue;
    // The 7 is the length of " level=". In "time=10:00 level=error msg=x" the match is at 10, the
    // word starts at 17 and the next space is at 22, so 5 characters are taken. With no later
    // space the length is huge and substr stops at the end of the line.
    const auto word = line.substr(at + 7, line.find(' ', at + 7) - (at + 7));
    if (word != "error" && word != "fatal" && word != "panic") continue;
    found.emplace_back(line);
    // Keeps only the newest count lines, oldest first. With a count of 2 and errors A, B, C,
    // adding C drops A. A count of 0 leaves the list empty.
    if (found.size() > count) found.pop_front();
  }
  return {found.begin(), found.end()};
}

Findings Gather(const std::filesystem::path& d, std::chrono::system_clock::time_point now, std::size_t errorLines) {
  Findings f;
  f.dataFolder = d;
  f.now = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::error_code ec;
  if (!std::filesystem::is_directory(d, ec)) {
    f.folderProblem = ec && ec != std::errc::no_such_file_or_directory
                          ? fmt::format("the data folder {} cannot be read ({}): run orbix-status as root", d.string(),
                                        ec.message())
                          : fmt::format("the data folder {} does not exist: the device is not enrolled", d.string());
    // The remaining findings keep their defaults, so Judge has to look at folderProblem before
    // anything else.
    return f;
  }
  // Seeing that the path is a directory does not prove its contents can be listed; opening an
  // iterator does.
  std::filesystem::directory_iterator probe(d, ec);
  if (ec) {
    f.folderProblem =
        fmt::format("the data folder {} cannot be read ({}): run orbix-status as root", d.string(), ec.message());
    return f;
  }
  // Stays optional, unlike tenant and host, because Judge reports a status that could not be read
  // as a problem of its own.
  f.deviceStatus = readText(d / "device_status");
  f.tenant = readText(d / "tenant").value_or("");
  f.host = readText(d / "domain").value_or("");
  const auto file = d / status::kSnapshotFile;
  if (!std::filesystem::exists(file, ec)) {
    f.snapshotProblem = "the agent has written no status snapshot: it has not run since it was installed or updated";
  } else if (auto s = status::ReadSnapshot(file); s) {
    f.snapshot = *s;
    // The same process, not a later one that was given its id.
    const auto stamp = platform::ProcessStartStamp(s->pid);
    // If the system gives no start stamp for the id, the agent counts as not running.
    f.agentRunning = stamp.has_value() && *stamp == s->process_start;
  } else {
    f.snapshotProblem = fmt::format("the status snapshot {} cannot be read ({})", file.string(), s.error());
  }
  const auto log = d / "log" / "service.log";
  constexpr std::uintmax_t kTail = 256 * 1024;
  // The "_1" file goes first because LastErrorLines keeps the lines nearest the end, and those
  // must come from the current log. Up to 256 KiB of each is searched, and a file that cannot be
  // read adds nothing.
  f.recentErrors = LastErrorLines(tail(log.string() + "_1", kTail) + tail(log, kTail), errorLines);
  return f;
}

Verdict Judge(const Findings& f) {
  Verdict v;
  const auto degrade = [&](std::string why) {
    v.problems.push_back(std::move(why));
    v.exitCode = std::max<int>(v.exitCode, kDegraded);
  };
  if (!f.folderProblem.empty()) {
    degrade(f.folderProblem);
    v.health = "degraded";
    return v;
  }
  // The stored status decides; the snapshot's is the agent's memory of it.
  std::optional<std::string> device = f.deviceStatus;
  if (!device && f.snapshot) device = f.snapshot->device_status;
  if (device && utils::IsFinalStatus(*device)) {
    v.exitCode = kDeviceGone;
    if (*device == utils::kStatusRemoved) {
      v.problems.push_back("the device was removed from the directory; the agent no longer connects");
    } else if (*device == utils::kStatusSignatureChanged) {
      v.problems.push_back("the device's hardware signature changed; the agent no longer connects");
    } else {
      v.problems.push_back("another device uses this device's identity; the agent no longer connects");
    }
    v.health = "device gone";
    return v;
  }
  if (!device) degrade("the device status cannot be read");
  if (!f.snapshot) {
    degrade(f.snapshotProblem.empty() ? "no status snapshot" : f.snapshotProblem);
  } else if (!f.agentRunning) {
    degrade(fmt::format("the agent is not running (process {} last wrote its status at {})", f.snapshot->pid,
                        UtcTime(f.snapshot->written_at)));
  } else {
    const auto& s = *f.snapshot;
    const std::int64_t age = f.now - s.written_at;
    if (s.refresh_seconds > 0 && age > kStalePeriods * s.refresh_seconds) {
      degrade(fmt::format("the status snapshot is stale: last written {} s ago (at {}), though process {} runs",
                          age, UtcTime(s.written_at), s.pid));
    }
    // A start that could not go on: the agent's own words say why and what to do.
    if (s.state.starts_with("idle: ")) degrade("the agent is " + s.state);
    if (device && *device != utils::kStatusApproved) {
      degrade(fmt::format("the device status is '{}', not approved: the agent gives limited or no service", *device));
    }
    if (!s.cloud_session_up)
      degrade(s.cloud_session_since == 0
                  ? std::string("no cloud session")
                  : fmt::format("no cloud session since {}", UtcTime(s.cloud_session_since)));
    if (!s.master_key_held) degrade("the device master key is not held");
    if (s.sign_in_pipe.starts_with("not serving")) degrade("the sign-in pipe is " + s.sign_in_pipe);
    if (!s.verifier_db_ready) degrade("the verifier database is not ready: sign-ins need the directory");
  }
  v.health = v.exitCode == kHealthy ? "healthy" : "degraded";
  return v;
}

std::string RenderText(const Findings& f, const Verdict& v) {
  const auto all = fields(f, v);
  std::size_t width = 0;
  // A first pass finds the longest field name so that the values line up in one column.
  for (const auto& x : all) width = std::max(width, x.name.size());
  std::string out;
  for (const auto& x : all) {
    out += fmt::format("{:<{}}  {}\n", x.name, width, x.text);
    for (const auto& l : x.lines) out += "  " + l + "\n";
  }
  return out;
}

std::string RenderJson(const Findings& f, const Verdict& v) {
  Json j = Json::object();
  // The list is a temporary owned by this loop, so its JSON values can be moved out. The text and
  // the indented lines are not used here.
  for (auto& x : fields(f, v)) j[x.name] = std::move(x.json);
  return j.dump(2) + "\n";
}

}  // namespace statustool
