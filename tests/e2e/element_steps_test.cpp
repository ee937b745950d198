// The element steps against a real headless Chromium on small local pages.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/e2e.hpp"

namespace zelkora::session {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string fixture(const std::string& name) {
    return std::string("file://") + ZELKORA_SOURCE_DIR + "/tests/e2e/fixtures/" + name;
}

class ElementStepsE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto chrome = testing::Chromium::launch();
        if (chrome) {
            chromium_.emplace(std::move(chrome).value());
        } else {
            launchError_ = chrome.error().message();
        }
    }
    static void TearDownTestSuite() { chromium_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(chromium_) << "could not start Chromium: " << launchError_;
    }
    void TearDown() override {
        if (session_) session_->release();
    }

    // The ID of a new tab of the shared browser that shows `url`; empty (and a failure) when the
    // browser opens none.
    static std::string newTab(const std::string& url) {
        auto tab = testing::httpRequest("PUT", chromium_->port(), "/json/new?" + url);
        std::string id;
        if (tab && tab->status == 200) {
            boost::system::error_code ec;
            json::value v = json::parse(tab->body, ec);
            if (!ec && v.is_object() && v.as_object().contains("id"))
                id = json::value_to<std::string>(v.at("id"));
        }
        EXPECT_FALSE(id.empty()) << "no new tab: " << (tab ? tab->body : tab.error().message());
        return id;
    }

    // A session in a new window of the shared browser, showing the fixture page `page`.
    Session& openOn(const std::string& page,
                    std::chrono::milliseconds elementTimeout = std::chrono::seconds(10)) {
        Options options;
        options.endpoint = "http://localhost:" + std::to_string(chromium_->port());
        options.elementTimeout = elementTimeout;
        options.commandTimeout = 10s;
        options.navigationTimeout = 20s;
        // A tab of its own, which the session release closes again.
        const std::string id = newTab("about:blank");
        session_ = Session::make(id, options);
        auto err = run(*session_, {navigate(fixture(page))});
        EXPECT_FALSE(err) << err->message() << "\n" << chromium_->log();
        return *session_;
    }

    // A session attached to a tab that already shows the fixture page `page`.
    Session& attachTo(const std::string& page) {
        Options options;
        options.endpoint = "http://localhost:" + std::to_string(chromium_->port());
        options.elementTimeout = 10s;
        options.commandTimeout = 10s;
        const std::string id = newTab(fixture(page));
        session_ = Session::make(id, options);
        return *session_;
    }

    // The value of a page expression that yields a text.
    std::string pageText(const std::string& expression) {
        std::string out;
        auto err = run(*session_, {evaluate(expression, out)});
        EXPECT_FALSE(err) << expression << ": " << err->message();
        return out;
    }

    static std::optional<testing::Chromium> chromium_;
    static std::string launchError_;
    std::shared_ptr<Session> session_;
};

std::optional<testing::Chromium> ElementStepsE2E::chromium_;
std::string ElementStepsE2E::launchError_;

TEST_F(ElementStepsE2E, WaitVisibleLooksOnlyAtTheFirstMatch) {
    Session& s = openOn("elements.html", 600ms);

    // The first ".pick" is hidden, the second visible: the step keeps waiting until its bound.
    auto start = Clock::now();
    auto err = run(s, {waitVisible(".pick")});
    auto waited = Clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "waiting for \".pick\" timed out after 600ms");
    EXPECT_TRUE(err->isWaitTimeout());
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(waited, 10s);

    // A node that is shown a little after the load is waited for; a visible one passes at once.
    err = run(s, {waitVisible("#late"), waitVisible("#lines")});
    EXPECT_FALSE(err) << err->message();
}

TEST_F(ElementStepsE2E, InvalidSelectorFailsAtOnce) {
    Session& s = openOn("elements.html");
    std::string holder = "kept";
    auto start = Clock::now();
    auto err = run(s, {readText("p[", holder)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->protocolMessage(), "DOM Error while querying") << err->message();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(holder, "kept");
}

TEST_F(ElementStepsE2E, ReadTextGivesInnerTextOrNothingWhenUnrendered) {
    Session& s = openOn("elements.html");
    std::string lines = "x";
    std::string unrendered = "x";
    auto err = run(s, {readText("#lines", lines), readText("#unrendered", unrendered)});
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(lines, "first line\nsecond line");
    EXPECT_EQ(unrendered, "");
}

TEST_F(ElementStepsE2E, ReadAttributeTakesTheDocumentsText) {
    Session& s = openOn("elements.html");
    std::string href;
    std::string missing = "unchanged";
    std::string empty = "unchanged";
    auto err =
        run(s, {readAttribute("#rel", "href", href), readAttribute("#rel", "data-missing", missing),
                readAttribute("#rel", "title", empty)});
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(href, "item/m123");  // as written, not the resolved address
    EXPECT_EQ(missing, "unchanged");
    EXPECT_EQ(empty, "");
}

TEST_F(ElementStepsE2E, ReadAllAttributesGivesOneMapPerNodeInDocumentOrder) {
    Session& s = openOn("elements.html");
    std::vector<AttributeMap> holder{{{"earlier", "entry"}}};
    auto err = run(s, {readAllAttributes("#list > i", holder)});
    ASSERT_FALSE(err) << err->message();
    std::vector<AttributeMap> want{
        {{"earlier", "entry"}},
        {{"data-n", "1"}, {"id", "one"}, {"title", "first"}},
        {},
        {{"data-n", "3"}},
    };
    EXPECT_EQ(holder, want);
}

TEST_F(ElementStepsE2E, ValuesAreReadAndSetWithTheirEvents) {
    Session& s = openOn("form.html");
    std::string before;
    std::string after = "x";
    auto err =
        run(s, {readValue("#name", before), setValue("#name", ""), readValue("#name", after)});
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(before, "before");
    EXPECT_EQ(after, "");
    // The listeners sit on the document, so they only see events that bubble.
    EXPECT_EQ(pageText("JSON.stringify(window.events)"), R"(["input:name:","change:name:"])");

    // A number input refuses a text: the value read back differs.
    err = run(s, {setValue("#amount", "abc")});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message().rfind("could not set value on node ", 0), 0u) << err->message();
    EXPECT_GT(std::stoll(err->message().substr(28)), 0);

    std::string holder = "kept";
    err = run(s, {readValue("#plain", holder)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(),
              "could not retrieve attribute \"value\": encountered an undefined value");
    EXPECT_EQ(holder, "kept");
}

TEST_F(ElementStepsE2E, TypedDigitsLandInTheInput) {
    Session& s = openOn("form.html");
    std::string typed;
    auto err = run(s, {typeText("#price", "4900"), readValue("#price", typed)});
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(typed, "4900");
    EXPECT_EQ(pageText("document.activeElement.id"), "price");
}

TEST_F(ElementStepsE2E, FocusAndBlurMoveTheFocus) {
    Session& s = openOn("form.html");
    auto err = run(s, {focus("#name")});
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(pageText("document.activeElement.id"), "name");
    err = run(s, {blur("#name")});
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(pageText("document.activeElement.tagName"), "BODY");
}

TEST_F(ElementStepsE2E, ClickLandsOnTheElementsCentre) {
    // The button sits far below the first screen, so it must be scrolled into view first.
    Session& s = openOn("click.html");
    auto err = run(s, {click("#target")});
    ASSERT_FALSE(err) << err->message();
    json::value clicks = json::parse(pageText("JSON.stringify(window.clicks)"));
    ASSERT_EQ(clicks.as_array().size(), 1u) << clicks;
    const json::object& c = clicks.as_array()[0].as_object();
    EXPECT_NEAR(c.at("x").to_number<double>(), c.at("cx").to_number<double>(), 1.0) << c;
    EXPECT_NEAR(c.at("y").to_number<double>(), c.at("cy").to_number<double>(), 1.0) << c;
}

TEST_F(ElementStepsE2E, QueriesWaitForTheNewDocumentAfterANavigation) {
    Session& s = openOn("nav_first.html");
    std::int64_t scheduled = 0;
    auto err = run(s, {evaluate("setTimeout(() => { location.href = 'nav_second.html'; }, 200), 1",
                                scheduled)});
    ASSERT_FALSE(err) << err->message();

    // Started on the first document, the step can only succeed on the second one.
    std::string arrived;
    std::string heading;
    err = run(s, {readText("#only-second", arrived), readText("#heading", heading)});
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(arrived, "arrived");
    EXPECT_EQ(heading, "second document");
}

// The session fetches each document without parameters, so the browser reports only its top;
// the nodes far below arrive with the queries that find them.
TEST_F(ElementStepsE2E, StepsReachNodesFiftyLevelsDown) {
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "attached to a tab showing the page" : "navigated to the page");
        Session& s = attached ? attachTo("deep.html") : openOn("deep.html");
        std::string price;
        std::string text;
        std::vector<AttributeMap> leaves;
        auto err = run(s, {waitVisible("#deep"), readAttribute("#deep", "data-price", price),
                           readText("#deep", text), readAllAttributes(".leaf", leaves),
                           click("#deep-button"), typeText("#deep-input", "4900")});
        ASSERT_FALSE(err) << err->message();
        EXPECT_EQ(price, "4900");
        EXPECT_EQ(text, "深い葉");
        ASSERT_EQ(leaves.size(), 2u);
        EXPECT_EQ(leaves[1].at("data-price"), "3000");
        EXPECT_EQ(pageText("document.getElementById('deep-button').dataset.clicked"), "yes");
        EXPECT_EQ(pageText("document.getElementById('deep-input').value"), "4900");
        // The record of a node that only a query brought is kept current by the browser's
        // events, and a step sees what the browser reported before its query's reply.
        std::int64_t one = 0;
        err = run(s, {evaluate("document.getElementById('deep').dataset.price = '3900', 1", one),
                      readAttribute("#deep", "data-price", price)});
        ASSERT_FALSE(err) << err->message();
        EXPECT_EQ(price, "3900");
        session_->release();
        session_.reset();
    }
}

}  // namespace
}  // namespace zelkora::session
