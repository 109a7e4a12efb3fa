/*
 * Brings versioned on-disk state up to the current version by running registered steps in order.
 * An updater registers each step as a directed edge between two versions, with its function stored
 * under a name built from both numbers. Update reads the current version, finds the shortest chain
 * of edges to the target, runs the functions along it and then stores the target version. The
 * version is written only after the whole chain, so a failed chain starts again from its first
 * step and steps must cope with being repeated.
 */
#include "updater/updater.hpp"

#include <charconv>
#include <optional>
#include <deque>
#include <set>

#include "core/format.hpp"
#include "crypto/file_protection.hpp"
#include "crypto/keys.hpp"
#include "logger/logger.hpp"
#include "utils/config.hpp"
#include "utils/data_folder.hpp"
#include "utils/files.hpp"

namespace updater {
namespace {

logger::CLogger& Log() {
  static logger::CLogger& log = logger::New("lib_updater");
  return log;
}

// Both SetStep and Update build the lookup key here, so the two always agree: 2 and 3 give
// "Updater_2_3".
std::string StepName(int from, int to) { return "Updater_" + std::to_string(from) + "_" + std::to_string(to); }

// Fewest steps from `from` to `to` (all edges weigh 1, so breadth-first search is shortest).
std::optional<std::vector<int>> ShortestPath(const std::vector<UpdaterEdge>& edges, int from, int to) {
  std::set<int> nodes;
  for (const auto& e : edges) {
    nodes.insert(e.from);
    nodes.insert(e.to);
  }
  // A version that no edge mentions has no path, whichever end it is.
  if (!nodes.contains(from) || !nodes.contains(to)) return std::nullopt;
  std::map<int, int> prev;
  std::deque<int> queue{from};
  // prev also marks the visited versions, so cycles end. The start is its own predecessor and is
  // never entered again.
  prev[from] = from;
  while (!queue.empty()) {
    int v = queue.front();
    queue.pop_front();
    if (v == to) break;
    for (const auto& e : edges) {
      // Edges are followed only from old to new as registered; with 1-2, 2-3 and 3-4 there is no
      // path from 4 back to 2.
      if (e.from == v && !prev.contains(e.to)) {
        prev[e.to] = v;
        queue.push_back(e.to);
      }
    }
  }
  if (!prev.contains(to)) return std::nullopt;
  // Walks back from the target and then reverses: from 2 to 4, prev holds 3 from 2 and 4 from 3,
  // so the path grows as 4, 3, 2 and returns as 2, 3, 4.
  std::vector<int> path{to};
  while (path.back() != from) path.push_back(prev[path.back()]);
  return std::vector<int>(path.rbegin(), path.rend());
}

// Moves the key file from key2 to k2, then passes the content of private.key to SetPrivateKey. The
// existing files show how far an earlier run came, since the stored version does not change until
// the whole chain succeeds.
core::Status Step23() {
  LOG_INFO(Log(), "Do Updater_2_3");
  auto key2 = utils::GetDataFolder("key2");
  auto k2 = utils::GetDataFolder("k2");
  auto priv = utils::GetDataFolder("private.key");
  if (!key2) return core::Fail(key2.error());
  if (!k2) return core::Fail(k2.error());
  if (!priv) return core::Fail(priv.error());
  if (!utils::IsFileExist(*key2) && utils::IsFileExist(*k2) && crypto::GetPrivateKey()) {
    // An earlier run of this step finished but a later step failed: the key file is
    // already renamed and private.key already opens under it. Running it again would fail
    // on the rename, or encrypt the key file twice, and the agent could never start again.
    return {};
  }
  // Skipped when only k2 exists but the private key did not open: the rename was done before, and
  // just the part below is still due. If neither file exists, the rename fails and its error ends
  // the step.
  if (utils::IsFileExist(*key2) || !utils::IsFileExist(*k2)) {
    std::error_code ec;
    std::filesystem::rename(*key2, *k2, ec);
    if (ec) return core::Fail(core::Errorf("rename {} {}: {}", key2->string(), k2->string(), ec.message()));
  }
  auto content = utils::ReadFileToBytes(*priv);
  if (!content) return core::Fail(content.error());
  auto st = crypto::SetPrivateKey(*content);
  std::fill(content->begin(), content->end(), '\0');
  return st;
}

// Records in the config which protection the data folder already has: "system" if it is encrypted,
// "agent" if not. It changes no files in that folder, and a repeated run simply looks again.
core::Status Step34() {
  LOG_INFO(Log(), "Do Updater_3_4");
  auto data = utils::GetDataFolder("data");
  if (!data) return core::Fail(data.error());
  auto encrypted = crypto::IsEncrypted(*data);
  if (!encrypted) return core::Fail(encrypted.error());
  return utils::SetConfig("file_protection", *encrypted ? "system" : "agent");
}

}  // namespace

core::Result<std::filesystem::path> FileVersionUpdater::versionPath() const {
  return utils::GetDataFolder(versionFile_);
}

core::Status FileVersionUpdater::SetVersion(int version) {
  auto path = versionPath();
  if (!path) return core::Fail(path.error());
  return utils::ReplaceFile(*path, std::to_string(version), 0600);
}

core::Result<int> FileVersionUpdater::readVersion() {
  auto path = versionPath();
  if (!path) return core::Fail(path.error());
  auto text = utils::ReadFileToBytes(*path);
  if (!text) return core::Fail(text.error());
  const char* b = text->data();
  const char* e = b + text->size();
  // from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (b != e && *b == '+') ++b;
  int v = 0;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // The whole text must be one number that fits an int: "4" passes, while "4\n", "4x", an empty
  // file and an overflowing value fail. SetVersion writes the bare digits without a newline, so
  // its output reads back.
  if (ec != std::errc() || ptr != e || b == e) {
    return core::Fail(core::Errorf("strconv.Atoi: parsing {}: invalid syntax", core::QuoteText(*text)));
  }
  return v;
}

std::vector<UpdaterEdge> FileVersionUpdater::getEdges() const { return edges_; }

Step FileVersionUpdater::FindStep(const std::string& name) {
  auto it = steps_.find(name);
  // An unknown name gives an empty Step, which Update tests for before calling.
  return it == steps_.end() ? nullptr : it->second;
}

// Registering the same pair again replaces its function without adding a second edge.
void FileVersionUpdater::SetStep(int from, int to, Step step) {
  bool known = false;
  for (const auto& e : edges_) known = known || (e.from == from && e.to == to);
  if (!known) edges_.push_back({from, to});
  steps_[StepName(from, to)] = std::move(step);
}

ConfigUpdater::ConfigUpdater() : FileVersionUpdater("config_version", 4) {
  // Does no work, but without this edge version 1 would have no path to the later versions.
  SetStep(1, 2, [] {
    LOG_INFO(Log(), "Do Updater_1_2");
    return core::Ok();
  });
  SetStep(2, 3, Step23);
  SetStep(3, 4, Step34);
}

VerifierdbUpdater::VerifierdbUpdater() : FileVersionUpdater("verifierdb_version", 2) {
  SetStep(1, 2, [] {
    LOG_INFO(Log(), "Do Updater_1_2");
    return core::Ok();
  });
}

core::Result<int> VerifierdbUpdater::getFromVersion() {
  auto path = versionPath();
  if (!path) return core::Fail(path.error());
  // A missing version file counts as being at to_ already. If that is also the target, Update
  // stops early and does not create the file.
  if (!utils::IsFileExist(*path)) return to_;
  return readVersion();
}

core::Status Update(IUpdater& u) {
  const std::string type = u.TypeName();
  LOG_INFO(Log(), "Start to update {}", type);
  const int to = u.getToVersion();
  auto from = u.getFromVersion();
  if (!from) return core::Fail(from.error());
  if (*from == to) {
    LOG_INFO(Log(), "Already Up-to-date");
    return {};
  }
  auto path = ShortestPath(u.getEdges(), *from, to);
  if (!path) {
    LOG_ERROR(Log(), "Failed to find update path from {} to {}", *from, to);
    return core::Fail(kFindNoPath);
  }
  // Takes neighbouring pairs: the path 2, 3, 4 runs Updater_2_3 and then Updater_3_4.
  for (size_t i = 0; i + 1 < path->size(); ++i) {
    const std::string name = StepName((*path)[i], (*path)[i + 1]);
    auto step = u.FindStep(name);
    if (!step) {
      LOG_ERROR(Log(), "Cannot find function of {}", name);
      return core::Fail(kNoEdgeFunction);
    }
    if (auto st = step(); !st) {
      LOG_ERROR(Log(), "{} failed, {}", name, st.error());
      // The step's own error goes only to the log; the caller gets this general one.
      return core::Fail(kEdgeFailed);
    }
  }
  // If Updater_2_3 succeeds and Updater_3_4 fails, this is not reached, the stored version stays 2
  // and the next run begins with Updater_2_3 again.
  if (auto st = u.SetVersion(to); !st) return st;
  LOG_INFO(Log(), "Update {} success from {} to {}", type, *from, to);
  return {};
}

}  // namespace updater
