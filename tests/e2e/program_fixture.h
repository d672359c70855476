// What every end-to-end test of the program stands on: the program's command
// (the .exe under wine when that is the program), a scratch folder with the
// emulator's root, a home and a working folder, and the emulator running.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/subprocess.h"
#include "oss_emulator/emulator.h"
#include "test_support.h"

namespace varnok::e2e {

class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    command_ = programCommand(VARNOK_BINARY);
    windows_ = isWindowsProgram(command_);
    base_ = varnok::test::freshTempDir("varnok-e2e");
    fs::create_directories(base_ / "root" / "deliveries");
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    if (windows_ && !test::kWindows) {
      // wine hands the program the prefix's user folder as its profile
      // (USERPROFILE) whatever the environment says, so that folder becomes
      // a link to this test's home.
      const char* profile = std::getenv("VARNOK_E2E_WINE_PROFILE");
      ASSERT_NE(profile, nullptr)
          << "VARNOK_E2E_WINE_PROFILE must name the wine prefix's user folder";
      const fs::path link(profile);
      ASSERT_TRUE(fs::is_symlink(link) || !fs::exists(link))
          << link << " is a real folder; the test run replaces it by a link";
      fs::remove(link);
      fs::create_directory_symlink(base_ / "home", link);
    }
    oss_emulator::EmulatorOptions options;
    options.rootDir = (base_ / "root").string();
    emulator_ = std::make_unique<oss_emulator::Emulator>(options);
    ASSERT_TRUE(emulator_->start());
    options_ = options;
  }

  // A transfer code for the emulator's account: `path` in bucket
  // "deliveries", with its secret unless another one is given.
  std::string transferCode(const std::string& path = "oss://deliveries/data/",
                           const std::string& secret = "") const {
    return test::base64(options_.accessKeyId + "|" +
                        (secret.empty() ? options_.accessKeySecret : secret) + "|" + path +
                        "|oss-" + options_.region);
  }

  void TearDown() override {
    emulator_->stop();
    std::filesystem::remove_all(base_);
  }

  std::vector<std::string> command_;
  bool windows_ = false;
  std::filesystem::path base_;
  oss_emulator::EmulatorOptions options_;
  std::unique_ptr<oss_emulator::Emulator> emulator_;
};

}  // namespace varnok::e2e
