#include "app/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "support/e2e.hpp"

namespace zelkora::app {
namespace {

constexpr const char* kMac = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
constexpr const char* kNoneFound =
    "no browser found at /usr/bin/google-chrome-stable, /usr/bin/google-chrome, "
    "/usr/bin/chromium, /usr/bin/chromium-browser, /snap/bin/chromium; set ZELKORA_CHROME to the "
    "browser's path";

TEST(BrowserProgram, ChoiceByPlatformSettingAndInstalledBrowsers) {
    const std::set<std::string> allFive = {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
                                           "/usr/bin/chromium", "/usr/bin/chromium-browser",
                                           "/snap/bin/chromium"};
    const struct {
        const char* name;
        Platform platform;
        std::string chromeSetting;  // empty: ZELKORA_CHROME unset
        std::set<std::string> executables;
        std::string want;  // the program, or the error's text
    } cases[] = {
        {"linux, all installed: the stable Chrome", Platform::Linux, "", allFive,
         "/usr/bin/google-chrome-stable"},
        {"linux, Chrome without -stable", Platform::Linux, "",
         {"/usr/bin/google-chrome", "/usr/bin/chromium"}, "/usr/bin/google-chrome"},
        {"linux, Debian's Chromium before the snap", Platform::Linux, "",
         {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/snap/bin/chromium"},
         "/usr/bin/chromium"},
        {"linux, Ubuntu's Chromium", Platform::Linux, "", {"/usr/bin/chromium-browser"},
         "/usr/bin/chromium-browser"},
        {"linux, the snap alone", Platform::Linux, "", {"/snap/bin/chromium"}, "/snap/bin/chromium"},
        {"linux, a browser elsewhere is not searched for", Platform::Linux, "",
         {"/usr/local/bin/chromium", "/opt/google/chrome/chrome", "chromium"}, kNoneFound},
        {"linux, none installed", Platform::Linux, "", {}, kNoneFound},
        {"linux, the setting wins", Platform::Linux, "/opt/chrome", allFive, "/opt/chrome"},
        {"linux, the setting is used without a look", Platform::Linux, "/nonexistent", {},
         "/nonexistent"},
        {"macOS, Chrome's fixed path, looked for or not", Platform::macOS, "", {}, kMac},
        {"macOS, Linux paths are not tried", Platform::macOS, "", allFive, kMac},
        {"macOS, the setting wins", Platform::macOS, "/opt/chrome", {}, "/opt/chrome"},
    };
    for (const auto& c : cases) {
        config::Settings settings;
        settings.chromePath = c.chromeSetting;
        std::vector<std::string> asked;
        auto program = browserProgram(settings, c.platform, [&](const std::string& path) {
            asked.push_back(path);
            return c.executables.count(path) > 0;
        });
        EXPECT_EQ(program ? *program : program.error().message(), c.want) << c.name;
        for (const auto& path : asked) EXPECT_EQ(path.front(), '/') << c.name << ": " << path;
        if (!c.chromeSetting.empty() || c.platform == Platform::macOS) {
            EXPECT_TRUE(asked.empty()) << c.name;
        }
    }
}

TEST(BrowserProgram, ExecutableFileOnDisk) {
    testing::TempDir dir;
    const std::string d = dir.path();
    auto make = [](const std::string& path, mode_t mode) {
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
    };
    make(d + "/exec", 0755);
    make(d + "/plain", 0644);
    ::mkdir((d + "/dir").c_str(), 0755);
    ::symlink((d + "/exec").c_str(), (d + "/link").c_str());
    ::symlink((d + "/missing").c_str(), (d + "/dangling").c_str());
    const struct {
        std::string path;
        bool want;
    } cases[] = {
        {d + "/exec", true},      {d + "/link", true},     {d + "/plain", false},
        {d + "/dir", false},      {d + "/dangling", false}, {d + "/missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isExecutableFile(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace zelkora::app
