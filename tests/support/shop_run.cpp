/*
 * Keeps one headless Chromium in a function-local static shared by all ShopTests: it starts on
 * first use and goes at suite teardown or through killBrowser. Each test owns its demo shop and
 * its work and data folders. It points the tool at both through environment settings and reads the
 * shop's JSON state back.
 */
#include "support/shop_run.hpp"

#include <boost/json.hpp>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zelkora::testing {

namespace {
std::optional<Chromium>& sharedBrowser() {
    // Lives across tests until a suite's teardown or killBrowser resets it.
    static std::optional<Chromium> browser;
    return browser;
}
}  // namespace

std::map<std::string, Recorded> recorded(const boost::json::value& state) {
    std::map<std::string, Recorded> out;
    // at() and as_array() throw when the state lacks a key or has another type; a repeated id
    // keeps its last item.
    for (const auto& v : state.at("items").as_array()) {
        Recorded r;
        r.price = v.at("price").to_number<std::int64_t>();
        for (const auto& s : v.at("saves").as_array())
            r.saves.emplace_back(s.at("value").as_string());
        r.inputs = v.at("inputs").as_array().size();
        out[std::string(v.at("id").as_string())] = r;
    }
    return out;
}

void ShopTest::TearDownTestSuite() {
    sharedBrowser().reset();
}

Chromium& ShopTest::browser() {
    auto& browser = sharedBrowser();
    if (!browser) {
        auto launched = Chromium::launch();
        if (!launched) {
            // Records the failure, then throws, since there is no browser to return a reference
            // to.
            ADD_FAILURE() << launched.error().message();
            throw std::runtime_error("no browser");
        }
        browser.emplace(std::move(*launched));
    }
    return *browser;
}

void ShopTest::killBrowser() {
    auto& browser = sharedBrowser();
    if (!browser) return;
    // kill() ends the browser at once, as a crash would, before reset() drops the object.
    browser->kill();
    browser.reset();
}

std::shared_ptr<session::Session> ShopTest::newWindow() {
    session::Options options;
    options.endpoint = "http://localhost:" + std::to_string(browser().port());
    options.commandTimeout = std::chrono::seconds(10);
    options.navigationTimeout = std::chrono::seconds(20);
    // An empty target id, for a new window rather than an existing target.
    return session::Session::make("", options);
}

void ShopTest::openShop(const DemoOptions& options) {
    // Stops any running shop first; on a failed launch shop_ stays empty and ASSERT_TRUE returns
    // from here.
    shop_.reset();
    auto shop = DemoMarket::launch(options);
    ASSERT_TRUE(shop.ok()) << shop.error().message();
    shop_.emplace(std::move(*shop));
}

void ShopTest::openShop(const boost::json::array& items, const std::vector<std::string>& args) {
    writeItems(items);
    DemoOptions options;
    options.dataFile = data_.path() + "/items.json";
    options.extraArgs = args;
    openShop(options);
}

void ShopTest::writeItems(const boost::json::array& items) const {
    // The temporary stream truncates the file, then flushes and closes it at the end of the
    // statement.
    std::ofstream(data_.path() + "/items.json", std::ios::trunc) << boost::json::serialize(items);
}

Env ShopTest::env(const Env& extra) const {
    // Dereferences shop_, so a shop must be open; extra entries follow these four.
    Env e{{"ZELKORA_ORIGIN", shop_->origin()},
          {"ZELKORA_SIGNIN_HOST", "localhost"},
          {"ZELKORA_DEBUG_PORT", std::to_string(browser().port())},
          {"ZELKORA_CHROME", "/nonexistent"}};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
}

ToolRun ShopTest::run(const Env& extra, std::chrono::milliseconds bound) const {
    return runTool(workDir(), env(extra), bound);
}

std::size_t ShopTest::editPageRequests() const {
    const auto state = shop_->state();
    // A failed state() has already recorded a test failure and gives null, counted as zero.
    if (!state.is_object()) return 0;
    return boost::json::value_to<std::size_t>(state.at("editPageRequests"));
}

std::size_t ShopTest::savesTaken() const {
    const auto state = shop_->state();
    if (!state.is_object()) return 0;
    std::size_t n = 0;
    for (const auto& item : state.at("items").as_array()) n += item.at("saves").as_array().size();
    return n;
}

std::vector<std::string> ShopTest::shopTabs() const {
    // The browser takes a closed tab off its list a moment after it acknowledged the close.
    std::vector<std::string> tabs;
    // Polls every 50 ms and returns once no shop or sign-in tab is listed, or after 5 s with those
    // still open.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
        tabs.clear();
        for (const auto& [id, url] : browser().targets())
            if (url.starts_with(shop_->origin()) || url.find("/signin") != std::string::npos)
                tabs.push_back(url);
        if (tabs.empty() || std::chrono::steady_clock::now() >= deadline) return tabs;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace zelkora::testing
