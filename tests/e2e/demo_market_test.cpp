// The demo market on its own: its pages, its API, its start and stop, and a real Chromium loading
// it. The tool's own end-to-end runs build on these.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "support/e2e.hpp"
#include "support/shop_run.hpp"

namespace zelkora::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Content type the demo gives its HTML pages; tests compare it exactly, charset included.
const std::string htmlType = "text/html; charset=utf-8";

// Counts non-overlapping matches, because each search resumes just past the previous match: "aaaa"
// holds "aa" twice, not three times.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Returns a pointer into `state`, so it lives only as long as that value; callers either keep the
// state in a local or use the result within the same expression.
const json::object* findItem(const json::value& state, std::string_view id) {
    if (!state.is_object()) return nullptr;
    // An object without an "items" array throws here rather than yielding null.
    for (const auto& item : state.at("items").as_array())
        if (item.at("id").as_string() == id) return &item.as_object();
    return nullptr;
}

// Sends raw bytes and reads whatever comes back until the server closes, within a bound.
std::string rawExchange(std::uint16_t port, const std::string& bytes) {
    // The handlers below capture these locals by reference; they run only inside run_for on this
    // thread.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    std::string reply;
    std::array<char, 4096> chunk{};
    // Re-arms itself after every chunk and appends the bytes of each read, including those
    // delivered with the closing error; the first error ends the chain.
    std::function<void()> readMore = [&] {
        socket.async_read_some(boost::asio::buffer(chunk), [&](auto ec, std::size_t n) {
            reply.append(chunk.data(), n);
            if (!ec) readMore();
        });
    };
    // Connect, send every byte, then read; a failed connect or write leaves the reply empty.
    socket.async_connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, [&](auto ec) {
        if (ec) return;
        boost::asio::async_write(socket, boost::asio::buffer(bytes), [&](auto ec, std::size_t) {
            if (!ec) readMore();
        });
    });
    // Bounds the whole exchange at five seconds, so a connection the server leaves open yields
    // whatever arrived instead of hanging the test.
    io.run_for(5s);
    return reply;
}

// Launches a fresh market for each test, so prices, saves and the signed-out flag set by one test
// never reach another.
class DemoMarketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto launched = DemoMarket::launch();
        // A fatal failure in SetUp makes gtest skip the test body, so the body never sees an empty
        // `demo`.
        ASSERT_TRUE(launched.ok()) << launched.error().message();
        demo.emplace(std::move(*launched));
    }

    HttpResponse get(const std::string& target, const std::string& host = "127.0.0.1") {
        auto reply = httpRequest("GET", demo->port(), target, {}, host);
        EXPECT_TRUE(reply.ok()) << reply.error().message();
        // On a transport error, records a non-fatal failure and returns a default response, so the
        // caller's status checks fail as well.
        return reply ? *reply : HttpResponse{};
    }
    HttpResponse post(const std::string& target, const std::string& body) {
        auto reply = httpRequest("POST", demo->port(), target, body);
        EXPECT_TRUE(reply.ok()) << reply.error().message();
        return reply ? *reply : HttpResponse{};
    }

    std::optional<DemoMarket> demo;
};

TEST_F(DemoMarketTest, ListingsPageListsEveryEntryInDataFileOrder) {
    const auto page = get("/mypage/listings");
    ASSERT_EQ(page.status, 200u);
    EXPECT_EQ(page.contentType, htmlType);
    EXPECT_NE(page.body.find("<title>出品した商品 - Zelkora (demo)</title>"), std::string::npos);
    // Exactly one listing list must be on the page.
    ASSERT_EQ(count(page.body, "<ul data-testid=\"listed-item-list\">"), 1u);

    // One li per entry of the data file, in its order.
    const auto data = json::parse(readFile(ZELKORA_SOURCE_DIR "/demo/items.json")).as_array();
    // The row count equals the entry count, so repeated ids in the data still give one row each.
    EXPECT_EQ(count(page.body, "<li>"), data.size());
    std::size_t last = 0;
    for (const auto& entry : data) {
        const std::string id(entry.at("id").as_string());
        // Searching from just past the previous match enforces order: if the file lists a then b
        // but the page shows b first, the search for b from after a fails. The closing quote keeps
        // "/item/m5" from matching inside "/item/m5000".
        const auto at = page.body.find("/item/" + id + "\"", last);
        ASSERT_NE(at, std::string::npos) << "entry " << id << " missing or out of order";
        last = at + 1;
    }

    // The exact shape the tool reads, and the odd entries of the default data.
    EXPECT_NE(page.body.find(
                  "<li><a href=\"/item/m5000\"><p data-testid=\"item-label\">ウールのロングコート "
                  "グレー</p><span data-testid=\"price\">¥<br>5,000</span></a></li>"),
              std::string::npos);
    EXPECT_NE(page.body.find("¥<br>2,500</span>"), std::string::npos);
    // Two rows link to the same "dup" id.
    EXPECT_EQ(count(page.body, "<a href=\"/item/dup\">"), 2u);
    EXPECT_NE(page.body.find("<a href=\"http://127.0.0.1/item/full1\">"), std::string::npos);
    EXPECT_NE(page.body.find("<p data-testid=\"item-label\">二行の<br>名前</p>"),
              std::string::npos);
    EXPECT_NE(page.body.find("<span data-testid=\"price\">3,200円</span>"), std::string::npos);

    EXPECT_NE(get("/").body.find("<title>Zelkora - 中古品マーケット (demo)</title>"),
              std::string::npos);
}

TEST_F(DemoMarketTest, EditPageHoldsThePriceFormOfEachItem) {
    struct Case {
        std::string id;
        std::string input;
        bool activate;
    };
    // Only "hidden" expects the activate button. The other cases show that the form value keeps
    // the stored text as it is, comma and surrounding spaces included.
    const Case cases[] = {
        {"m5000",
         "<input id=\"price\" name=\"price\" type=\"text\" inputmode=\"numeric\" "
         "autocomplete=\"off\" value=\"5000\">",
         false},
        {"hidden", "value=\"4200\"", true},
        {"comma", "value=\"4,500\"", false},
        {"blank", "value=\" 4500 \"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto page = get("/sell/edit/" + c.id);
        ASSERT_EQ(page.status, 200u);
        EXPECT_EQ(page.contentType, htmlType);
        EXPECT_NE(page.body.find("<title>商品の編集 - Zelkora (demo)</title>"), std::string::npos);
        EXPECT_NE(page.body.find(c.input), std::string::npos);
        EXPECT_NE(
            page.body.find("<button type=\"button\" data-testid=\"edit-button\">変更する</button>"),
            std::string::npos);
        // Compares presence with the expected flag, so the button's absence is checked as well as
        // its presence.
        EXPECT_EQ(
            page.body.find(
                "<button type=\"button\" data-testid=\"activate-button\">公開する</button>") !=
                std::string::npos,
            c.activate);
        EXPECT_NE(page.body.find("event.isTrusted"), std::string::npos);
    }
    // Unknown ids, trailing slashes and unknown paths answer 404; with default options, a fixtures
    // path does too.
    for (const std::string target : {"/sell/edit/nope", "/sell/edit/", "/item/nope", "/nowhere",
                                     "/mypage/listings/", "/fixtures/x"})
        EXPECT_EQ(get(target).status, 404u) << target;
    EXPECT_EQ(get("/item/m5000").status, 200u);
}

TEST_F(DemoMarketTest, SavesAreRecordedAndOnlyTrustedPlainNumbersChangeThePrice) {
    struct Case {
        std::string id;
        std::string body;
        std::int64_t price;  // after the save
        std::string value;   // as recorded
        bool trusted;
    };
    // The price moves only for a trusted save of plain digits. "3001" is untrusted, so 3101 stays.
    // "4,400" and " 3000 " are recorded but leave the price. A non-JSON body counts as a trusted
    // save of its raw text, and an empty body records an empty value and keeps 2500.
    const Case cases[] = {
        {"m5000", R"({"value":"4900","trusted":true,"events":{"input":4}})", 4900, "4900", true},
        {"m3101", R"({"value":"3001","trusted":false})", 3101, "3001", false},
        {"m3100", R"({"value":"4,400","trusted":true})", 3100, "4,400", true},
        {"m3050", R"({"value":" 3000 ","trusted":true})", 3050, " 3000 ", true},
        {"m3000", "2900", 2900, "2900", true},  // a raw body is a trusted save
        {"m2500", "", 2500, "", true},
    };
    // Each case posts to a different item, so each item ends with exactly one save.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.body);
        const auto reply = post("/api/items/" + c.id + "/price", c.body);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        const auto state = demo->state();
        const auto* item = findItem(state, c.id);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->at("price").as_int64(), c.price);
        const auto& saves = item->at("saves").as_array();
        ASSERT_EQ(saves.size(), 1u);
        EXPECT_EQ(saves[0].at("value").as_string(), c.value);
        EXPECT_EQ(saves[0].at("trusted").as_bool(), c.trusted);
    }
    // Any "events" object sent with a save is kept in the record.
    EXPECT_EQ(findItem(demo->state(), "m5000")->at("saves").at(0).at("events").at("input"), 4);
    // The pages follow the new prices, odd price texts and form values included.
    EXPECT_EQ(post("/api/items/yen/price", "3100").status, 200u);
    EXPECT_EQ(post("/api/items/blank/price", "4400").status, 200u);
    const auto listings = get("/mypage/listings").body;
    EXPECT_NE(listings.find("¥<br>4,900</span>"), std::string::npos);
    EXPECT_NE(listings.find("<span data-testid=\"price\">3,100円</span>"), std::string::npos);
    // The blank item's form wraps the new price in the same padding spaces as before.
    EXPECT_NE(get("/sell/edit/blank").body.find("value=\" 4400 \""), std::string::npos);

    EXPECT_EQ(post("/api/items/nope/price", "1").status, 404u);
    // A JSON body whose value is a number rather than a text is rejected with 400.
    EXPECT_EQ(post("/api/items/m5000/price", R"({"value":5})").status, 400u);

    // Reset clears every save and restores the data-file prices: m5000 goes back from 4900 to
    // 5000, and m3000 from 2900 to 3000.
    demo->reset();
    const auto state = demo->state();
    for (const auto& c : cases) EXPECT_TRUE(findItem(state, c.id)->at("saves").as_array().empty());
    EXPECT_EQ(findItem(state, "m5000")->at("price"), 5000);
    EXPECT_EQ(findItem(state, "m3000")->at("price"), 3000);
}

TEST_F(DemoMarketTest, ARefusedSaveChangesNothingAndItsFormGuardsUnsavedInput) {
    // The "refused" item answers 409 with a JSON error even for a trusted plain-number save.
    const auto reply = post("/api/items/refused/price", R"({"value":"4700","trusted":true})");
    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(json::parse(reply.body).at("error"), "ただいまメンテナンス中のため価格を変更できません");
    const auto state = demo->state();
    const auto* item = findItem(state, "refused");
    ASSERT_NE(item, nullptr);
    // The price stays at its data value and no save is recorded.
    EXPECT_EQ(item->at("price"), 4800);
    EXPECT_TRUE(item->at("saves").as_array().empty());
    // Only the refused item's form carries the unsaved-input guard.
    EXPECT_NE(get("/sell/edit/refused").body.find("data-guard-unsaved=\"1\""), std::string::npos);
    EXPECT_EQ(get("/sell/edit/m5000").body.find("data-guard-unsaved"), std::string::npos);
}

TEST_F(DemoMarketTest, SignedOutModeSendsPagesToTheSigninHost) {
    demo->setSignedOut(true);
    EXPECT_EQ(demo->state().at("signedOut"), true);
    const std::string signin =
        "http://localhost:" + std::to_string(demo->port()) + "/signin?return=";
    const auto listings = get("/mypage/listings");
    EXPECT_EQ(listings.status, 302u);
    EXPECT_EQ(listings.location, signin + "http%3A%2F%2F127.0.0.1%3A" +
                                     std::to_string(demo->port()) + "%2Fmypage%2Flistings");
    EXPECT_EQ(get("/sell/edit/m5000").location.rfind(signin, 0), 0u);
    // The API answers 401 instead of redirecting.
    EXPECT_EQ(post("/api/items/m5000/price", "4900").status, 401u);

    // The sign-in page is served for the localhost host and lists no items.
    const auto page = get("/signin?return=x", "localhost");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<title>ログイン - Zelkora (demo)</title>"), std::string::npos);
    EXPECT_EQ(page.body.find("<ul data-testid=\"listed-item-list\">"), std::string::npos);

    demo->setSignedOut(false);
    EXPECT_EQ(get("/mypage/listings").status, 200u);
    // A body the endpoint cannot read as a flag answers 400.
    EXPECT_EQ(post("/api/signed-out", "maybe").status, 400u);

    // Started signed out, and a reset returns to that.
    DemoOptions options;
    options.signedOut = true;
    auto signedOut = DemoMarket::launch(options);
    ASSERT_TRUE(signedOut.ok()) << signedOut.error().message();
    signedOut->setSignedOut(false);
    signedOut->reset();
    EXPECT_EQ(signedOut->state().at("signedOut"), true);
}

// Stands alone with its own market, because it needs launch options; the first and last generated
// prices are pinned.
TEST(DemoMarketOptions, GeneratesALargeShop) {
    DemoOptions options;
    options.generate = 2000;
    auto demo = DemoMarket::launch(options);
    ASSERT_TRUE(demo.ok()) << demo.error().message();
    const auto page = httpRequest("GET", demo->port(), "/mypage/listings");
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(count(page->body, "<li>"), 2000u);
    const auto state = demo->state();
    ASSERT_EQ(state.at("items").as_array().size(), 2000u);
    EXPECT_EQ(findItem(state, "g1")->at("price"), 3000);
    EXPECT_EQ(findItem(state, "g2000")->at("price"), 4999);
}

TEST(DemoMarketOptions, ServesFixturesByName) {
    TempDir dir;
    // A dot-file sits beside the served files to show that names starting with a dot are refused.
    std::ofstream(dir.path() + "/page.html") << "<p>fixture</p>";
    std::ofstream(dir.path() + "/data.bin") << "x";
    std::ofstream(dir.path() + "/.hidden") << "secret";
    DemoOptions options;
    options.fixturesDir = dir.path();
    auto demo = DemoMarket::launch(options);
    ASSERT_TRUE(demo.ok()) << demo.error().message();

    const auto page = httpRequest("GET", demo->port(), "/fixtures/page.html");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->status, 200u);
    EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(page->body, "<p>fixture</p>");
    // A file that is not .html is served as a generic byte stream.
    EXPECT_EQ(httpRequest("GET", demo->port(), "/fixtures/data.bin")->contentType,
              "application/octet-stream");
    // Dot-files, an encoded parent-directory path, missing names and the bare directory all answer
    // 404.
    for (const std::string target : {"/fixtures/.hidden", "/fixtures/..%2Fetc%2Fpasswd",
                                     "/fixtures/missing.html", "/fixtures/"})
        EXPECT_EQ(httpRequest("GET", demo->port(), target)->status, 404u) << target;
}

TEST(DemoMarketOptions, BadDataFileIsAOneLineErrorAndExitStatus2) {
    TempDir dir;
    // Each pair is a file's content and a piece of the expected error: broken JSON, a non-array, a
    // negative or fractional price, a missing or spaced id, a missing name, an unknown field, and
    // a repeated id.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "not valid JSON"},
        {R"({"id":"a"})", "must be a JSON array"},
        {R"([{"id":"a","name":"x","price":-1}])", "\"price\""},
        {R"([{"id":"a","name":"x","price":1.5}])", "\"price\""},
        {R"([{"name":"x","price":1}])", "\"id\""},
        {R"([{"id":"a b","name":"x","price":1}])", "\"id\""},
        {R"([{"id":"a","price":1}])", "\"name\""},
        {R"([{"id":"a","name":"x","price":1,"pubic":true}])", "unknown field \"pubic\""},
        {R"([{"id":"a","name":"x","price":1},{"id":"a","name":"y"}])", "already used"},
    };
    for (const auto& [content, message] : cases) {
        SCOPED_TRACE(content);
        const std::string file = dir.path() + "/items.json";
        // Truncating rewrites the one file for each case.
        std::ofstream(file, std::ios::trunc) << content;
        ChildProcess demo;
        SpawnOptions options;
        options.stdoutPath = dir.path() + "/out";
        options.stderrPath = dir.path() + "/err";
        // start gives no error here: the process does start, and then exits on its own.
        ASSERT_FALSE(demo.start(ZELKORA_BINARY_DIR "/zelkora-demo-market",
                                {"--port", "0", "--data", file}, options));
        EXPECT_EQ(demo.waitExit(10s), 2);
        const std::string err = readFile(options.stderrPath);
        // The error is exactly one line, naming the file and the problem, with nothing on stdout.
        EXPECT_EQ(count(err, "\n"), 1u) << err;
        EXPECT_NE(err.find(file), std::string::npos) << err;
        EXPECT_NE(err.find(message), std::string::npos) << err;
        EXPECT_EQ(readFile(options.stdoutPath), "");
    }
    // A missing data file also exits with status 2.
    ChildProcess missing;
    ASSERT_FALSE(missing.start(ZELKORA_BINARY_DIR "/zelkora-demo-market",
                               {"--data", dir.path() + "/none.json"}));
    EXPECT_EQ(missing.waitExit(10s), 2);
}

TEST(DemoMarketOptions, StopsCleanlyOnSigterm) {
    TempDir dir;
    ChildProcess demo;
    SpawnOptions options;
    options.stdoutPath = dir.path() + "/out";
    ASSERT_FALSE(demo.start(ZELKORA_BINARY_DIR "/zelkora-demo-market", {"--port", "0"}, options));
    // Polls every 10ms for up to 10 seconds until the first stdout line appears.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readFile(options.stdoutPath).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // The first line must begin "listening on ".
    EXPECT_EQ(readFile(options.stdoutPath).rfind("listening on ", 0), 0u);
    EXPECT_TRUE(demo.running());
    // terminate yields exit status 0, and the process is gone afterwards.
    EXPECT_EQ(demo.terminate(), 0);
    EXPECT_FALSE(demo.running());
}

TEST_F(DemoMarketTest, OddRequestsDoNotStopTheServer) {
    // A garbage request line and a bad percent escape each give 400.
    EXPECT_NE(rawExchange(demo->port(), "GARBAGE\r\n\r\n").find(" 400 "), std::string::npos);
    EXPECT_NE(rawExchange(demo->port(), "GET /%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .find(" 400 "),
              std::string::npos);
    // A Content-Length over the limit gives 413 from the headers alone, since no body is sent.
    EXPECT_NE(rawExchange(demo->port(),
                          "POST /api/reset HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n")
                  .find(" 413 "),
              std::string::npos);
    // A known path with the wrong method answers 405.
    EXPECT_EQ(post("/", "x").status, 405u);
    EXPECT_EQ(get("/api/reset").status, 405u);

    // Keep-alive: two requests on one connection, both answered.
    const auto two = rawExchange(demo->port(),
                                 "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(count(two, "HTTP/1.1 200 OK"), 2u);
    // The server still answers after every odd request.
    EXPECT_EQ(get("/").status, 200u);
}

// ShopTest supplies the browser and the market that openShop starts.
class DemoMarketInChromium : public ShopTest {};

TEST_F(DemoMarketInChromium, ChromiumLoadsTheDemoPages) {
    ASSERT_NO_FATAL_FAILURE(openShop(DemoOptions{}));

    const auto pages = browser().targets();
    ASSERT_FALSE(pages.empty());
    // The browser's first tab starts on about:blank.
    EXPECT_EQ(pages.front().second, "about:blank");

    // Open the listings page in a new tab, then sign out and open it again: the second tab ends
    // up on the sign-in page at the other host name. /json reports each tab's title and address.
    auto open = [&](const std::string& path) {
        // The DevTools endpoint opens a tab on the given address when asked with PUT.
        auto reply = httpRequest("PUT", browser().port(), "/json/new?" + market().origin() + path, {},
                                 "127.0.0.1");
        ASSERT_TRUE(reply.ok()) << reply.error().message();
        ASSERT_EQ(reply->status, 200u) << reply->body;
    };
    // Polls the tab list every 100ms for up to 15 seconds and returns the address of a tab with
    // that title. On timeout, it adds a failure with the browser log and returns an empty text.
    auto waitForTitle = [&](const std::string& title) -> std::string {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = httpRequest("GET", browser().port(), "/json");
            if (reply && reply->status == 200) {
                const auto list = json::parse(reply->body);
                for (const auto& t : list.as_array())
                    if (t.at("title").as_string() == title)
                        return std::string(t.at("url").as_string());
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no tab titled " << title << "\n" << browser().log();
        return {};
    };

    open("/mypage/listings");
    EXPECT_EQ(waitForTitle("出品した商品 - Zelkora (demo)"), market().origin() + "/mypage/listings");
    market().setSignedOut(true);
    open("/mypage/listings");
    // rfind at position 0 tests for a prefix: the tab landed on the sign-in page at localhost,
    // whatever its return address.
    EXPECT_EQ(waitForTitle("ログイン - Zelkora (demo)")
                  .rfind("http://localhost:" + std::to_string(market().port()) + "/signin?return=", 0),
              0u);
}

}  // namespace
}  // namespace zelkora::testing
