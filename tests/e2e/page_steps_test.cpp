// The session and the page steps against a real headless Chromium on local pages.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "session/session.hpp"
#include "session/steps.hpp"
#include "support/e2e.hpp"

namespace zelkora::session {
namespace {

using namespace std::chrono_literals;

// Fixture for these tests. The Chromium and the folder of test pages are static, so every test in
// the suite shares them. Each test makes its own session_, and TearDown releases it.
class PageStepsE2E : public ::testing::Test {
  protected:
    // Runs once before the suite. pages_ is emplaced first because write and page dereference it.
    // A failed Chromium launch does not abort here: the message is stored so that each test's
    // SetUp can fail with it.
    static void SetUpTestSuite() {
        pages_.emplace();
        // The title holds quote characters so a test can check that readTitle returns them intact.
        // The link to #below gives a target for a navigation within the document.
        write("titled.html",
              "<!doctype html><html><head><title>Hello \"page\"</title></head>"
              "<body><p id=\"p\">text</p><a href=\"#below\">down</a><div "
              "id=\"below\">b</div></body></html>");
        // This page has no title element, for the test that expects readTitle to yield an empty
        // string.
        write("untitled.html", "<!doctype html><html><body><p>no title here</p></body></html>");
        auto chrome = testing::Chromium::launch();
        if (chrome)
            chromium_.emplace(std::move(chrome).value());
        else
            launchError_ = chrome.error().message();
    }
    // Resets chromium_ before pages_, the reverse of the order SetUpTestSuite created them in.
    static void TearDownTestSuite() {
        chromium_.reset();
        pages_.reset();
    }

    // Writes html under the given name in the pages folder. The stream's state is not checked, so
    // a failed write shows up only as a failed navigation later.
    static void write(const std::string& name, const std::string& html) {
        std::ofstream(pages_->path() + "/" + name) << html;
    }
    static std::string page(const std::string& name) {
        return "file://" + pages_->path() + "/" + name;
    }

    // If Chromium did not start, each test stops here with the launch error instead of
    // dereferencing an empty chromium_.
    void SetUp() override {
        ASSERT_TRUE(chromium_) << "could not start Chromium: " << launchError_;
    }
    // Runs even when an ASSERT ended the test early, so a session made before the failure is still
    // released.
    void TearDown() override {
        if (session_) session_->release();
    }

    // Points the session at the launched browser's debugging port on localhost. Navigation gets
    // 20s, a longer limit than the 10s for a single command.
    Options options() const {
        Options o;
        o.endpoint = "http://localhost:" + std::to_string(chromium_->port());
        o.commandTimeout = 10s;
        o.navigationTimeout = 20s;
        return o;
    }

    // The ID of a page target of the browser, or "" (and a failure).
    std::string somePage() const {
        // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that
        // returns a value. The caller checks the empty ID with ASSERT_FALSE.
        auto targets = chromium_->targets();
        EXPECT_FALSE(targets.empty()) << chromium_->log();
        return targets.empty() ? std::string() : targets.front().first;
    }

    // Asks the browser for its target list on each call, so callers can poll it until a tab
    // disappears.
    bool listed(const std::string& id) const {
        for (const auto& [target, url] : chromium_->targets())
            if (target == id) return true;
        return false;
    }

    // Optional, so that SetUpTestSuite and TearDownTestSuite decide when the folder and the
    // browser are built and destroyed.
    static std::optional<testing::TempDir> pages_;
    static std::optional<testing::Chromium> chromium_;
    static std::string launchError_;
    std::shared_ptr<Session> session_;
};

std::optional<testing::TempDir> PageStepsE2E::pages_;
std::optional<testing::Chromium> PageStepsE2E::chromium_;
std::string PageStepsE2E::launchError_;

TEST_F(PageStepsE2E, NavigateReadAndEvaluateOnAnExistingTab) {
    // Attaches to a tab the browser already has. The targetID check after the run shows the
    // session stayed on that tab.
    const std::string id = somePage();
    ASSERT_FALSE(id.empty());
    session_ = Session::make(id, options());
    std::string title, location, text;
    std::int64_t number = 0;
    bool flag = false;
    // run returns an error only on failure. The err->message() in the assertion is reached only
    // when there is one.
    auto err =
        run(*session_, {navigate(page("titled.html")), readTitle(title), readLocation(location),
                        evaluate("6 * 7", number), evaluate("document.body !== null", flag),
                        evaluate("document.getElementById('p').textContent", text)});
    ASSERT_FALSE(err) << err->message() << "\n" << chromium_->log();
    EXPECT_EQ(title, "Hello \"page\"");
    EXPECT_EQ(location, page("titled.html"));
    EXPECT_EQ(number, 42);
    EXPECT_TRUE(flag);
    EXPECT_EQ(text, "text");
    EXPECT_EQ(session_->targetID(), id);

    // The page state knows the new document and its context once the browser has reported them.
    const auto deadline = Clock::now() + 10s;
    // Polls for up to 10s until the frame has both a context and a document node. version() is
    // read before current(), so waitPageChange waits only for a change after that snapshot, not
    // one already seen.
    PageState::Frame frame;
    while (Clock::now() < deadline) {
        const auto seen = session_->pageState().version();
        frame = session_->pageState().current();
        if (frame.contextId && frame.documentNodeId) break;
        // Each wait is capped at 100ms, so the deadline is rechecked often even when no change
        // arrives.
        session_->waitPageChange(seen, Clock::now() + 100ms);
    }
    EXPECT_FALSE(frame.frameId.empty());
    ASSERT_TRUE(frame.contextId);
    ASSERT_TRUE(frame.documentNodeId);
    EXPECT_TRUE(session_->pageState().hasNode(*frame.documentNodeId));

    // A navigation within the document ends on Page.navigatedWithinDocument.
    ASSERT_FALSE(
        run(*session_, {navigate(page("titled.html") + "#below"), readLocation(location)}));
    EXPECT_EQ(location, page("titled.html") + "#below");
}

TEST_F(PageStepsE2E, EmptyTitleErrorsAndDecodingFailures) {
    session_ = Session::make("", options());
    // Starts as "unchanged" so the check below proves readTitle overwrote it with "" rather than
    // leaving it alone.
    std::string title = "unchanged";
    ASSERT_FALSE(run(*session_, {navigate(page("untitled.html")), readTitle(title)}));
    EXPECT_EQ(title, "");

    std::int64_t number = 0;
    // An uncaught page exception becomes an error. Only the start of its message is compared with
    // rfind(…, 0).
    auto thrown = run(*session_, {evaluate("nope.x", number)});
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->message().rfind(
                  "exception \"Uncaught\" (0:0): ReferenceError: nope is not defined", 0),
              0u)
        << thrown->message();

    // These expressions evaluate without error in the page, but their values don't fit the output
    // variable: undefined and null, and 1.5 for an int64. Each gets its own message.
    auto undefinedValue = run(*session_, {evaluate("undefined", number)});
    ASSERT_TRUE(undefinedValue);
    EXPECT_EQ(undefinedValue->message(), "encountered an undefined value");
    std::string text;
    auto nullValue = run(*session_, {evaluate("null", text)});
    ASSERT_TRUE(nullValue);
    EXPECT_EQ(nullValue->message(), "encountered a null value");
    auto fraction = run(*session_, {evaluate("1.5", number)});
    ASSERT_TRUE(fraction);
    EXPECT_EQ(fraction->message(), "cannot decode JSON number 1.5 into an integer");

    auto missing = run(*session_, {navigate(page("does-not-exist.html"))});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message(), "page load error net::ERR_FILE_NOT_FOUND");
}

TEST_F(PageStepsE2E, ReleaseInterruptsAPauseClosesTheTabAndLeavesTheBrowserRunning) {
    session_ = Session::make("", options());
    ASSERT_FALSE(run(*session_, {navigate(page("titled.html"))}));
    const std::string id = session_->targetID();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(listed(id));

    // The 30s pause runs on another thread so this thread can call release while it waits. The
    // 200ms sleep lets the pause begin first.
    auto paused = std::async(std::launch::async, [&] { return run(*session_, {pause(30s)}); });
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    session_->release();
    // Release must end the pause within 2s of the call, with the "context canceled" error, not
    // after the 30s.
    ASSERT_EQ(paused.wait_for(3s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 2s);
    auto err = paused.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "context canceled");
    session_->releaseConnection();

    // The tab is gone; the browser still answers and can be used again.
    const auto deadline = Clock::now() + 5s;
    while (listed(id) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // The loop above polls for up to 5s because the tab may still be listed for a while after
    // release.
    EXPECT_FALSE(listed(id));
    // A fresh session on the same browser still works. So release closed only the tab, not
    // Chromium.
    auto again = Session::make("", options());
    std::string title;
    EXPECT_FALSE(run(*again, {navigate(page("titled.html")), readTitle(title)}));
    EXPECT_EQ(title, "Hello \"page\"");
    // again is not session_, so TearDown would not release it; it is released here.
    again->release();
}

}  // namespace
}  // namespace zelkora::session
