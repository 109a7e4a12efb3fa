// The systemd unit's sandboxing holds: systemd's own offline analysis of
// packaging/orbix-agent.service scores no higher than the exposure recorded here (and in the
// README), and every sandboxing directive has its own comment saying why it is safe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "package/dpkg_root.hpp"

namespace {

// Lower it when the unit gets tighter; never raise it to make a looser unit pass.
constexpr double kRecordedExposure = 3.5;

const std::string kUnit = std::string(SOURCE_DIR) + "/packaging/orbix-agent.service";

TEST(ServiceUnit, OfflineSecurityAnalysisScoresNoHigherThanRecorded) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup-deps.sh installs systemd)";
  }
  fakes::TempDir tmp;
  auto r = pkgtest::Exec({"systemd-analyze", "security", "--offline=true", "--no-pager", kUnit}, tmp.path(), std::chrono::seconds(60));
  ASSERT_EQ(r.rc, 0) << r.out;
  std::smatch m;
  static const std::regex overall("Overall exposure level for orbix-agent.service: ([0-9]+\\.[0-9])");
  ASSERT_TRUE(std::regex_search(r.out, m, overall)) << r.out;
  EXPECT_LE(std::stod(m[1]), kRecordedExposure) << r.out;
}

TEST(ServiceUnit, EverySandboxingDirectiveSaysWhyItIsSafe) {
  std::istringstream unit(fakes::ReadText(kUnit));
  ASSERT_FALSE(unit.str().empty()) << kUnit;
  bool sandbox = false;  // from the "# Sandboxing." comment to the next section
  std::string comment;     // the comment right above the current line
  int directives = 0;
  for (std::string line; std::getline(unit, line);) {
    if (line.starts_with("# Sandboxing.")) sandbox = true;
    if (line.starts_with("[")) sandbox = false;
    if (!sandbox) continue;
    if (line.starts_with("#")) {
      comment = comment.empty() ? line : comment + "\n" + line;
      continue;
    }
    if (!line.empty()) {
      ++directives;
      // One explanation per directive, right above it.
      EXPECT_TRUE(comment.starts_with("# Safe:")) << line << " comes under:\n" << comment;
    }
    comment.clear();
  }
  EXPECT_GT(directives, 0) << "no sandboxing section in " << kUnit;
}

}  // namespace
