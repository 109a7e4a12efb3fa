#pragma once
// Versioned state and its migration: each updater knows its current and target version and
// the steps between versions; Update runs the shortest chain of steps and then records the
// target version (never before the last step succeeded).
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace updater {

struct UpdaterEdge {
  int from = 0;
  int to = 0;
};

inline const core::Error kFindNoPath{"Updater find no path"};
inline const core::Error kNoEdgeFunction{"No corresponding edge function"};
inline const core::Error kEdgeFailed{"Update edge failed"};

using Step = std::function<core::Status()>;

class IUpdater {
 public:
  virtual ~IUpdater() = default;
  virtual std::string TypeName() const = 0;
  virtual core::Status SetVersion(int version) = 0;
  virtual std::vector<UpdaterEdge> getEdges() const = 0;
  virtual core::Result<int> getFromVersion() = 0;
  virtual int getToVersion() const = 0;
  // The step "Updater_<from>_<to>", or nullptr.
  virtual Step FindStep(const std::string& name) = 0;
};

// A version kept as decimal text in a file of the data folder, and a step table by name.
class FileVersionUpdater : public IUpdater {
 public:
  core::Status SetVersion(int version) override;
  std::vector<UpdaterEdge> getEdges() const override;
  int getToVersion() const override { return to_; }
  Step FindStep(const std::string& name) override;
  // Replaces or adds a step (tests inject failures this way).
  void SetStep(int from, int to, Step step);

 protected:
  FileVersionUpdater(std::string versionFile, int to) : versionFile_(std::move(versionFile)), to_(to) {}
  core::Result<int> readVersion();
  core::Result<std::filesystem::path> versionPath() const;

  std::string versionFile_;
  int to_;
  std::map<std::string, Step> steps_;
  std::vector<UpdaterEdge> edges_;
};

// Configuration: version file "config_version", target 4, steps 1→2, 2→3, 3→4.
class ConfigUpdater : public FileVersionUpdater {
 public:
  ConfigUpdater();
  std::string TypeName() const override { return "ConfigUpdater"; }
  core::Result<int> getFromVersion() override { return readVersion(); }
};

// Verifier database: version file "verifierdb_version", target 2, step 1→2; a missing file
// means the target version.
class VerifierdbUpdater : public FileVersionUpdater {
 public:
  VerifierdbUpdater();
  std::string TypeName() const override { return "VerifierdbUpdater"; }
  core::Result<int> getFromVersion() override;
};

core::Status Update(IUpdater& u);

}  // namespace updater
