// A private folder per test case: it is the current folder (where the application log and the
// diagnostics section go), the user's configuration folder (XDG_CONFIG_HOME, where the
// protection key goes) and the home of any settings file the case writes. Known installation
// settings are in place and the protection key of an earlier case is forgotten.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/install.h"
#include "settings/protect.h"

namespace orvane_test {

class TempFolderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
        ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
        orvane::ForgetProtectionKey();
        orvane::InstallSettings install;
        install.Production = {"api.service.hmrc.gov.uk", "prodClientId", "prod-secret"};
        install.Sandbox = {"127.0.0.1:8443", "sandClientId", "sand-secret"};
        orvane::SetInstallation(install);
    }

    void TearDown() override {
        (void)::chdir("/");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // The permission bits of path, or 0xFFFF when it does not exist.
    static unsigned ModeOf(const std::string& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
        return st.st_mode & 07777;
    }

    std::string folder_;
};

}  // namespace orvane_test
