/*
 * Runs one discount-pass item over the browser's DevTools WebSocket with no page-state layer. The
 * constructor reads the debugger address over HTTP, opens the socket, creates a window, attaches
 * to it and enables domains. Commands leave through send, each with a fresh id and, once attached,
 * the tab's session. Every incoming message goes through take, which files replies by id and keeps
 * the few facts that waits need: the document node, the frame's context and the load. With one
 * thread the caller reads messages itself (waitFor via pump); with two, readLoop parses raw frames
 * and wakes the caller through wake_.
 */
#include "bare_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <stdexcept>
#include <thread>

#include "support/e2e.hpp"

namespace zelkora::bench {

namespace json = boost::json;
namespace asio = boost::asio;
namespace session = zelkora::session;

namespace {

// The page scripts, as the tool's element steps send them.
constexpr std::string_view visibleScript =
    "function() {"
    " return Boolean(this.offsetWidth || this.offsetHeight || this.getClientRects().length); }";
constexpr std::string_view blurScript = "function() { this.blur(); return true; }";
constexpr std::string_view propertyReadScript = "function(name) { return this[name]; }";
// Sets the named property. For "value" it also fires bubbling input and change events, so page
// listeners see the edit. It returns the property as read back, which item checks.
constexpr std::string_view propertyWriteScript =
    "function(name, value) {"
    " this[name] = value;"
    " if (name === \"value\") {"
    " this.dispatchEvent(new Event(\"input\", {bubbles: true}));"
    " this.dispatchEvent(new Event(\"change\", {bubbles: true})); }"
    " return this[name]; }";

// The edit page's markers, as the discount pass uses them.
constexpr std::string_view priceInput = "input[name=\"price\"]";
constexpr std::string_view saveButton = "button[data-testid=\"edit-button\"]";
constexpr std::string_view activateButtonTest =
    "document.querySelector('button[data-testid=\"activate-button\"]') !== null";

// Gives an empty view when the key is missing or not a string, so callers treat absent and empty
// alike. The view points into `o` and lives only as long as it does.
std::string_view stringOf(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Gives 0 for a missing or non-int64 value; take relies on 0 meaning "no document node yet".
std::int64_t intOf(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_int64() ? v->get_int64() : 0;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("bare client: " + what);
}

}  // namespace

BareClient::BareClient(std::uint16_t port, Threads threads) : threads_(threads), ws_(io_) {
    auto version = testing::httpRequest("GET", port, "/json/version");
    if (!version) fail("no version reply: " + version.error().message());
    const json::value info = json::parse(version->body);
    const std::string address(info.at("webSocketDebuggerUrl").as_string());
    auto url = boost::urls::parse_uri(address);
    if (!url) fail("bad address " + address);
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    // Each message goes out as a single frame. Replies up to 512 MiB (536,870,912 bytes) are
    // accepted, the same limit the two-thread frame reader gets.
    ws_.auto_fragment(false);
    ws_.read_message_max(512u * 1024 * 1024);
    ws_.handshake(std::string(url->encoded_host_and_port()), std::string(url->encoded_path()));
    // The browser sends nothing before the first command, so Beast has read no frame yet.
    if (threads_ == Threads::Two) reader_ = std::thread([this] { readLoop(); });

    // The tool's attach to a new window, command for command.
    const json::object created =
        call("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}});
    // Per the header, a page's main frame has the target's ID. It is set under mutex_ because
    // take, possibly on the reader thread, compares events against it.
    const std::string target(stringOf(created, "targetId"));
    {
        std::lock_guard lock(mutex_);
        frameId_ = target;
    }
    const json::object attached =
        call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    {
        std::lock_guard lock(mutex_);
        // Until this is set, send omits sessionId and the commands reach the browser; from here on
        // every command goes to the tab.
        sessionId_ = std::string(stringOf(attached, "sessionId"));
    }
    if (sessionId_.empty()) fail("empty session ID");
    // These commands, with these parameters and in this order, are what the wire comparison checks
    // against the tool's.
    call("Runtime.enable");
    call("Runtime.evaluate", {{"expression", "self"}, {"allowUnsafeEvalBlockedByCSP", true}});
    call("Log.enable");
    call("Network.enable");
    call("Inspector.enable");
    call("Page.enable");
    call("DOM.enable");
    call("CSS.enable");
    call("Target.setDiscoverTargets", {{"discover", true}});
    // Auto-attach brings in child targets whose messages carry other session ids; take discards
    // those.
    call("Target.setAutoAttach",
         {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}});
    // Lifecycle events supply the "init" that navigate's wait depends on.
    call("Page.setLifecycleEventsEnabled", {{"enabled", true}});
}

// Shutting the socket down makes the reader's blocking read_some fail, so its loop ends and join
// can return; the socket is closed only after that.
BareClient::~BareClient() {
    boost::beast::error_code ignored;
    if (reader_.joinable()) {
        ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        reader_.join();
    }
    ws_.next_layer().close(ignored);
}

// writeMutex_ keeps ids unique and increasing and keeps frames from interleaving. take calls send
// while holding mutex_, and post does the same, so the lock order is always mutex_ then
// writeMutex_.
std::int64_t BareClient::send(std::string_view method, json::object params) {
    std::lock_guard lock(writeMutex_);
    const std::int64_t id = ++counter_;
    json::object cmd{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!sessionId_.empty()) cmd["sessionId"] = sessionId_;  // empty: to the browser
    const std::string text = json::serialize(cmd);
    if (threads_ == Threads::One) {
        ws_.write(asio::buffer(text));
    } else {
        // With two threads the reader owns the raw socket, so the masked text frame is built by
        // hand into the reused frame_ and written straight to TCP, bypassing Beast.
        frame_.clear();
        session::websocket::appendTextFrame(frame_, text, masks_());
        asio::write(ws_.next_layer(), asio::buffer(frame_));
    }
    return id;
}

// done() is always checked under mutex_. One thread: check, and if not done read and take one more
// message, then repeat. Two threads: sleep until the reader reports done or gone_; waiting_ tells
// the reader whether a notify is needed.
template <class Done>
void BareClient::waitFor(Done done) {
    if (threads_ == Threads::One) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (done()) return;
            }
            pump();
        }
    }
    std::unique_lock lock(mutex_);
    waiting_ = true;
    wake_.wait(lock, [&] { return done() || gone_; });
    waiting_ = false;
    if (gone_) fail("the connection ended");
}

// The reply is erased once claimed, so replies_ holds only replies nobody has taken yet. A browser
// error throws unless `error` is given, in which case the message goes there and the result is
// empty. A missing or non-object result also gives an empty object.
json::object BareClient::await(std::int64_t id, std::string* error) {
    waitFor([&] { return replies_.contains(id); });
    json::object reply;
    {
        std::lock_guard lock(mutex_);
        auto it = replies_.find(id);
        reply = std::move(it->second);
        replies_.erase(it);
    }
    if (const json::value* e = reply.if_contains("error")) {
        const std::string message(stringOf(e->as_object(), "message"));
        if (!error) fail(message);
        *error = message;
        return {};
    }
    json::value* result = reply.if_contains("result");
    return result && result->is_object() ? std::move(result->get_object()) : json::object{};
}

json::object BareClient::call(std::string_view method, json::object params, std::string* error) {
    return await(send(method, std::move(params)), error);
}

void BareClient::post(std::string_view method, json::object params) {
    // Under the state's lock, so that the reply cannot be taken before it is known to be dropped.
    std::lock_guard lock(mutex_);
    dropped_.insert(send(method, std::move(params)));
}

// Beast reassembles a whole message. as_object throws on a non-object message. take's return value
// is ignored here because waitFor rechecks done() after every message.
void BareClient::pump() {
    buffer_.clear();
    ws_.read(buffer_);
    const auto data = buffer_.cdata();
    json::value parsed =
        json::parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
    std::lock_guard lock(mutex_);
    take(parsed.as_object());
}

// Each pass reads whatever bytes have arrived into the reader's free space, then takes every
// complete frame until More says more bytes are needed. A Lost frame or bad JSON stops the loop,
// and gone_ makes the waiting caller fail.
void BareClient::readLoop() {
    using Item = session::websocket::FrameReader::Item;
    for (bool open = true; open;) {
        const auto room = frames_.space();
        boost::system::error_code ec;
        const std::size_t n = ws_.next_layer().read_some(asio::buffer(room.data, room.size), ec);
        if (ec) break;
        frames_.commit(n);
        for (auto frame = frames_.next(); frame.kind != Item::More; frame = frames_.next()) {
            boost::system::error_code bad;
            json::value parsed =
                frame.kind == Item::Lost ? json::value() : json::parse(frame.text, bad);
            if (frame.kind == Item::Lost || bad || !parsed.is_object()) {
                open = false;  // the caller fails at its next wait
                break;
            }
            bool wakes;
            {
                std::lock_guard lock(mutex_);
                wakes = take(parsed.as_object()) && waiting_;
            }
            // The notify happens after the lock is released, and only when take reported something
            // a caller could be waiting for.
            if (wakes) wake_.notify_one();
        }
    }
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    wake_.notify_one();
}

// Returns true for a filed reply, a newly known document node, the load, or a matching context.
// Example: a getDocument reply whose root has nodeId 1 sets documentNode_ to 1 and returns true; a
// reply without a root leaves it at 0 and returns false.
bool BareClient::take(json::object& msg) {
    // Only the tab's own session: the browser attaches its child targets on its own.
    if (const json::value* sid = msg.if_contains("sessionId");
        sid && sid->as_string() != sessionId_)
        return false;
    // Replies without a sessionId, such as the browser's before the attach, pass the filter above.
    if (const json::value* id = msg.if_contains("id")) {
        const std::int64_t n = id->as_int64();
        if (dropped_.erase(n)) return false;
        // The getDocument reply is consumed here and never filed, since no caller awaits its id.
        if (n == documentRequest_) {
            documentRequest_ = 0;
            const json::value* result = msg.if_contains("result");
            if (result && result->is_object())
                if (const json::value* root = result->as_object().if_contains("root"))
                    documentNode_ = intOf(root->as_object(), "nodeId");
            return documentNode_ != 0;
        }
        replies_.emplace(n, std::move(msg));
        return true;
    }
    const std::string_view method = stringOf(msg, "method");
    const json::value* p = msg.if_contains("params");
    static const json::object none;
    const json::object& params = p && p->is_object() ? p->as_object() : none;
    // The load event counts only after "init" of the current top-level frame. This keeps a load
    // left over from the previous page from ending navigate early.
    if (method == "Page.lifecycleEvent") {
        if (stringOf(params, "frameId") == frameId_ && stringOf(params, "name") == "init")
            initSeen_ = true;
    } else if (method == "Page.loadEventFired") {
        if (initSeen_) loaded_ = true;
        return loaded_;
    } else if (method == "Page.frameNavigated") {
        const json::object& frame = params.at("frame").as_object();
        // Only a navigation with no parentId, that is the top-level frame, moves frameId_ and
        // forgets the document node.
        if (stringOf(frame, "parentId").empty()) {
            frameId_ = std::string(stringOf(frame, "id"));
            documentNode_ = 0;
        }
    } else if (method == "DOM.documentUpdated") {
        // As the tool's page state does: the old document is gone, fetch the new one.
        documentNode_ = 0;
        // Sent from inside take, while mutex_ is held (on the reader thread, or inside pump with
        // one thread). Its reply comes back through the id branch above.
        documentRequest_ = send("DOM.getDocument", {});
    } else if (method == "Runtime.executionContextCreated") {
        const json::object& context = params.at("context").as_object();
        // Only a context whose auxData names the top-level frame counts; executionContextsCleared
        // resets it.
        if (const json::value* aux = context.if_contains("auxData");
            aux && aux->is_object() && stringOf(aux->as_object(), "frameId") == frameId_)
            context_ = true;
        return context_;
    } else if (method == "Runtime.executionContextsCleared") {
        context_ = false;
    }
    return false;
}

void BareClient::navigate(const std::string& url) {
    {
        std::lock_guard lock(mutex_);
        // Reset before Page.navigate, so only events from this load can satisfy the wait.
        initSeen_ = loaded_ = false;
    }
    const json::object reply = call("Page.navigate", {{"url", url}});
    if (const auto text = stringOf(reply, "errorText"); !text.empty())
        fail("page load error " + std::string(text));
    waitFor([&] { return loaded_; });
}

std::int64_t BareClient::query(std::string_view selector, bool visible) {
    // There is no timeout: it retries every 5 ms until a node is found or something throws. "DOM
    // Error while querying" is fatal, while other errors (a node id from a replaced document, say)
    // lead to another wait for the document and a retry. For `visible`, a getBoxModel error or a
    // false script result also retries.
    for (;;) {
        waitFor([&] { return documentNode_ != 0 && context_; });
        std::int64_t document;
        {
            std::lock_guard lock(mutex_);
            document = documentNode_;
        }
        std::string error;
        const json::object found =
            call("DOM.querySelector", {{"nodeId", document}, {"selector", selector}}, &error);
        if (error == "DOM Error while querying") fail(error);
        const std::int64_t node = error.empty() ? intOf(found, "nodeId") : 0;
        bool ok = node != 0;
        if (ok && visible) {
            call("DOM.getBoxModel", {{"nodeId", node}}, &error);
            ok = error.empty() && script(node, visibleScript, {}, false).as_bool();
        }
        if (ok) return node;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The call uses returnByValue, so the value arrives in the reply itself. The remote object is
// released by post without waiting. With withArguments false, the arguments key is left out
// entirely.
json::value BareClient::script(std::int64_t nodeId, std::string_view function,
                               json::array arguments, bool withArguments) {
    const json::object resolved = call("DOM.resolveNode", {{"nodeId", nodeId}});
    const json::string objectId = resolved.at("object").at("objectId").as_string();
    json::object params{{"functionDeclaration", function}, {"objectId", objectId}};
    if (withArguments) params["arguments"] = std::move(arguments);
    params["silent"] = true;
    params["returnByValue"] = true;
    json::object called = call("Runtime.callFunctionOn", std::move(params));
    if (called.contains("exceptionDetails")) fail("the page script threw");
    json::value value = called.at("result").as_object().contains("value")
                            ? called.at("result").at("value")
                            : json::value();
    post("Runtime.releaseObject", {{"objectId", objectId}});
    return value;
}

ItemTimes BareClient::item(const std::string& url) {
    ItemTimes t;
    const auto start = Clock::now();
    auto mark = start;
    // Each lap stores the time since the previous lap under its kind. Kinds never reached keep
    // their zero from ItemTimes.
    auto lap = [&](Kind kind) {
        const auto now = Clock::now();
        t.step[kind] = now - mark;
        mark = now;
    };

    navigate(url);
    lap(Navigate);
    query("body", true);
    lap(WaitBody);
    const json::object evaluated = call("Runtime.evaluate", {{"expression", activateButtonTest},
                                                             {"returnByValue", true},
                                                             {"objectGroup", "console"},
                                                             {"includeCommandLineAPI", true}});
    const bool hasActivateButton = evaluated.at("result").at("value").as_bool();
    lap(Evaluate);
    std::int64_t node = query(priceInput, false);
    const json::value value =
        script(node, propertyReadScript, {json::object{{"value", "value"}}}, true);
    lap(ReadValue);
    // With an activate button present, the item stops after reading the price and records only the
    // total.
    if (hasActivateButton) {
        t.total = Clock::now() - start;
        return t;
    }
    const std::string_view text = value.as_string();
    std::int64_t price = 0;
    // The whole string must parse. "4500" gives 4400; "3050" gives 2950, which is raised to 3000.
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), price);
        ec != std::errc() || end != text.data() + text.size())
        fail("the price is not a number: " + std::string(text));
    const std::string digits = std::to_string(std::max<std::int64_t>(3000, price - 100));

    // The element is queried again before every step, as each of the tool's steps runs its own
    // element query.
    node = query(priceInput, false);
    call("DOM.focus", {{"nodeId", node}});
    lap(Focus);
    node = query(priceInput, false);
    const json::value written =
        script(node, propertyWriteScript,
               {json::object{{"value", "value"}}, json::object{{"value", ""}}}, true);
    if (!written.is_string() || !written.as_string().empty()) fail("could not set value");
    lap(SetValue);
    node = query(priceInput, true);
    call("DOM.focus", {{"nodeId", node}});
    // Each digit sends keyDown, char (which alone carries text) and keyUp. Both key codes are the
    // character's code: '4' gives 52.
    for (const char c : digits) {
        const std::string key(1, c);
        const std::string code = "Digit" + key;
        for (const char* type : {"keyDown", "char", "keyUp"}) {
            json::object p{{"type", type}, {"modifiers", 0}, {"key", key}, {"code", code}};
            if (type[0] == 'c') {
                p["text"] = key;
                p["unmodifiedText"] = key;
            }
            p["windowsVirtualKeyCode"] = static_cast<int>(c);
            p["nativeVirtualKeyCode"] = static_cast<int>(c);
            call("Input.dispatchKeyEvent", std::move(p));
        }
    }
    lap(Typing);
    node = query(priceInput, false);
    script(node, blurScript, {}, false);
    lap(Blur);
    node = query(priceInput, false);
    const json::value held =
        script(node, propertyReadScript, {json::object{{"value", "value"}}}, true);
    if (!held.is_string() || held.as_string() != digits)
        fail("the price field does not hold " + digits);
    lap(ReadBack);
    node = query(saveButton, true);
    call("DOM.scrollIntoViewIfNeeded", {{"nodeId", node}});
    const json::object quads = call("DOM.getContentQuads", {{"nodeId", node}});
    // The first quad holds 8 numbers, x and y for each corner in turn. Even indices add to x, odd
    // to y, and each sum is divided by 4. Example: (10,20, 110,20, 110,60, 10,60) gives x 60, y
    // 40, the centre.
    const json::array& quad = quads.at("quads").as_array().at(0).as_array();
    double x = 0, y = 0;
    for (std::size_t i = 0; i < quad.size(); ++i) (i % 2 ? y : x) += quad[i].to_number<double>();
    x /= static_cast<double>(quad.size() / 2);
    y /= static_cast<double>(quad.size() / 2);
    for (const char* type : {"mousePressed", "mouseReleased"})
        call("Input.dispatchMouseEvent", {{"type", type},
                                          {"x", x},
                                          {"y", y},
                                          {"button", "left"},
                                          {"clickCount", 1},
                                          {"modifiers", 0}});
    lap(Click);
    t.total = Clock::now() - start;
    return t;
}

}  // namespace zelkora::bench
