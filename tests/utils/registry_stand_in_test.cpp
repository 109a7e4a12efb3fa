/*
 * Exercises the registry look-ups against a folder tree in which a key is a directory and a value
 * a text file. Environment variables point the code at that tree and at a machine-id file, both
 * private to each test.
 */
#include "utils/registry.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it.
  fakes::TempDir root;
  fakes::ScopedEnv regRoot{"ORBIX_REGISTRY_ROOT", root.path().string()};
  fakes::ScopedEnv machineId{"ORBIX_MACHINE_ID_FILE", (root / "machine-id").string()};
  std::filesystem::path key = root / "HKEY_LOCAL_MACHINE/SOFTWARE/Brennock/OrbixIdentityAgentCustom";
  void SetUp() override { fakes::WriteText(root / "machine-id", "0123456789abcdef0123456789ABCDEF\n"); }
};

TEST_F(RegistryTest, MachineGuidIsTheMachineIdInGuidForm) {
  EXPECT_EQ(utils::GetMachineGuid().value(), "01234567-89ab-cdef-0123-456789abcdef");
}

TEST_F(RegistryTest, CustomPrefix) {
  EXPECT_EQ(utils::GetCustomBiosUUIDPrefix(), "");  // no key
  std::filesystem::create_directories(key);
  EXPECT_EQ(utils::GetCustomBiosUUIDPrefix(), "");  // no value
  // The placeholder is recognised in any case and replaced by the machine GUID.
  for (const char* placeholder : {"%BRENNMACHINEGUID%", "%brennmachineguid%", "%BrennMachineGuid%"}) {
    fakes::WriteText(key / "CustomUUIDPrefix", placeholder);
    EXPECT_EQ(utils::GetCustomBiosUUIDPrefix(), "01234567-89ab-cdef-0123-456789abcdef") << placeholder;
  }
  fakes::ScopedEnv computer("COMPUTERNAME", "PC-1");
  // A variable that is not defined stays in the text as written, percent signs included.
  fakes::WriteText(key / "CustomUUIDPrefix", "%COMPUTERNAME%-lab %UNDEFINED_VAR_X%");
  EXPECT_EQ(utils::GetCustomBiosUUIDPrefix(), "PC-1-lab %UNDEFINED_VAR_X%");
}

}  // namespace
