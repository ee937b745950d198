/*
 * Renders the demo shop's pages as complete HTML strings. Each page function builds a body and
 * wraps it with document(), which adds the shared head, style and header link. Item text is
 * escaped with escapeHtml, except for the per-item overrides, which are inserted verbatim after
 * withPrice has put the current price into some of them. The listings page either holds its
 * entries directly or is drawn empty with a script that fetches them part by part from
 * /api/listings, answered with listingEntries. The edit page is either a plain form driven by
 * editScript or a React form, and both post saves to /api/items/<id>/price.
 */
#include "pages.hpp"

#include <algorithm>
#include <cstdio>

namespace zelkora::demo::pages {

// Escapes the five characters that can end text or a quoted attribute value, so the result fits
// both element content and attributes. E.g. `a<b & "c"` becomes `a&lt;b &amp; &quot;c&quot;`.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Puts a comma before each digit whose remaining count, itself included, is a multiple of 3. For
// 1234567 this is before the second and fifth digits, giving "1,234,567"; 999 stays "999". A
// negative value gets its sign in front, so -5000 gives "-5,000".
std::string groupDigits(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

namespace {

// An override with the item's current price put in: "{price}" as "5,000", "{digits}" as "5000".
// So a listing or a form with odd text still follows the price after a save.
std::string withPrice(std::string text, const Item& item) {
    // Each placeholder is replaced everywhere, and the search resumes after the inserted text.
    // E.g. price 5000 turns "¥{price} ({digits})" into "¥5,000 (5000)".
    const std::pair<std::string_view, std::string> fields[] = {
        {"{price}", groupDigits(item.price)}, {"{digits}", std::to_string(item.price)}};
    for (const auto& [name, value] : fields) {
        for (auto at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    return text;
}

// Shared by every page through document().
constexpr std::string_view style = R"(<style>
body { font-family: sans-serif; margin: 0; color: #222; }
header { background: #3a7d44; padding: 8px 16px; }
header a { color: #fff; font-weight: bold; text-decoration: none; }
main { padding: 16px; max-width: 720px; }
main ul { list-style: none; padding: 0; }
main li { border-bottom: 1px solid #ddd; }
main li a { display: block; padding: 8px; color: inherit; text-decoration: none; }
main li p { margin: 0 0 4px; }
main li span { font-weight: bold; }
label, input, button { font-size: 16px; }
input[name="price"] { width: 10em; margin: 8px 0; }
button { margin: 8px 8px 8px 0; padding: 6px 16px; }
</style>
)";

// Inserts the title and body unescaped, so callers must escape item text first, as itemPage does
// for the name.
std::string document(std::string_view title, std::string_view body) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
    out += title;
    out += "</title>\n";
    out += style;
    out += "</head>\n<body>\n<header><a href=\"/\">Zelkora</a></header>\n<main>\n";
    out += body;
    out += "</main>\n</body>\n</html>\n";
    return out;
}

// The edit page's script. A click on the save button posts the input's current text with the
// click's isTrusted flag and the page's counts of events; the server changes the price only for a
// trusted click. The counts tell scripted input (untrusted events) from a person's. The first event
// on the input or the save button of each visit is reported on its own.
constexpr std::string_view editScript = R"(<script>
(function () {
  var form = document.getElementById("edit-form");
  var id = form.dataset.itemId;
  var input = form.querySelector('#price');
  var status = document.querySelector('[data-testid="save-status"]');
  var counts = { focus: 0, blur: 0, keydown: 0, keyup: 0, input: 0, change: 0,
                 mousedown: 0, mouseup: 0, click: 0, untrusted: 0 };
  var reported = false;
  // A form with a title field gives it the focus late, when the first key arrives in the price
  // field (an autofocus that runs after the page was already in use).
  var title = form.querySelector('#title');
  if (title) {
    input.addEventListener("keydown", function () { title.focus(); }, { once: true });
  }
  function count(type, event) {
    counts[type]++;
    if (!event.isTrusted) counts.untrusted++;
    // The first event of a visit is reported at once, so a visit that never saves still shows.
    if (!reported) {
      reported = true;
      fetch("/api/items/" + encodeURIComponent(id) + "/input", { method: "POST", body: type });
    }
  }
  ["focus", "blur", "keydown", "keyup", "input", "change"].forEach(function (type) {
    input.addEventListener(type, function (event) { count(type, event); });
  });
  // A form that guards unsaved input asks before the page is left while it holds some.
  var unsaved = false;
  if (form.dataset.guardUnsaved) {
    input.addEventListener("input", function () { unsaved = true; });
    window.addEventListener("beforeunload", function (event) {
      if (unsaved) { event.preventDefault(); event.returnValue = ""; }
    });
  }
  function failed(text) { status.textContent = text || "エラーが発生しました"; }
  function post(path, body, done) {
    fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                  body: JSON.stringify(body) })
      .then(function (r) {
        if (r.ok) { unsaved = false; status.textContent = done; return; }
        return r.json().then(function (b) { failed(b.error); }, function () { failed(); });
      })
      .catch(function () { failed(); });
  }
  var edit = document.querySelector('[data-testid="edit-button"]');
  ["mousedown", "mouseup"].forEach(function (type) {
    edit.addEventListener(type, function (event) { count(type, event); });
  });
  edit.addEventListener("click", function (event) {
    count("click", event);
    if (!event.isTrusted) status.textContent = "この操作は受け付けられません";
    post("/api/items/" + encodeURIComponent(id) + "/price",
         { value: input.value, trusted: event.isTrusted, events: counts,
           title: title ? title.value : undefined },
         event.isTrusted ? "変更しました" : "この操作は受け付けられません");
  });
  var activate = document.querySelector('[data-testid="activate-button"]');
  if (activate) {
    activate.addEventListener("click", function (event) {
      post("/api/items/" + encodeURIComponent(id) + "/activate", { trusted: event.isTrusted },
           "公開しました");
    });
  }
})();
</script>
)";

// The edit form as a React component (React 18's browser build, served by the demo under
// /static/). Its price input is controlled: the component's state is the field's text, and every
// render writes the state into the field. A clock and a character count re-render it every few
// milliseconds, so a value written into the field by script (which React does not see) is put back
// at once; typed keys go through React's change handler, unless the form is locked. A click on the
// save button posts the state's price, as a React form posts its state.
constexpr std::string_view reactEditScript = R"js(<script>
(function () {
  var root = document.getElementById("edit-root");
  var id = root.dataset.itemId;
  var locked = root.dataset.form === "react-locked";
  var h = React.createElement;
  function post(path, body) {
    return fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                         body: JSON.stringify(body) })
      .then(function (r) {
        if (r.ok) return "";
        return r.json().then(function (b) { return b.error || "エラーが発生しました"; },
                             function () { return "エラーが発生しました"; });
      }, function () { return "エラーが発生しました"; });
  }
  function EditForm() {
    var p = React.useState(root.dataset.value), price = p[0], setPrice = p[1];
    var c = React.useState(Date.now()), now = c[0], setNow = c[1];
    var s = React.useState(""), status = s[0], setStatus = s[1];
    React.useEffect(function () {
      var timer = setInterval(function () { setNow(Date.now()); }, 4);
      return function () { clearInterval(timer); };
    }, []);
    function save(event) {
      var trusted = event.nativeEvent.isTrusted;
      post("/api/items/" + encodeURIComponent(id) + "/price", { value: price, trusted: trusted })
        .then(function (error) {
          setStatus(error || (trusted ? "変更しました" : "この操作は受け付けられません"));
        });
    }
    return h("form", { id: "edit-form", onSubmit: function (e) { e.preventDefault(); } },
      h("label", { htmlFor: "price" }, "販売価格 (¥300〜9,999,999)"), h("br"),
      h("input", { id: "price", name: "price", type: "text", inputMode: "numeric",
                   autoComplete: "off", value: price,
                   onChange: function (e) { if (!locked) setPrice(e.target.value); } }),
      h("br"),
      h("button", { type: "button", "data-testid": "edit-button", onClick: save }, "変更する"),
      h("p", { "data-testid": "autosave" },
        "下書きを自動保存中 " + new Date(now).toISOString().substring(11, 23) + "・" +
        price.length + " 文字"),
      h("p", { "data-testid": "save-status", role: "status" }, status));
  }
  ReactDOM.createRoot(root).render(h(EditForm));
})();
</script>
)js";

// A JavaScript string literal of `text` that is safe inside a <script> element.
std::string scriptString(std::string_view text) {
    std::string out = "\"";
    // Holds the six characters of one escape plus the terminator.
    char buf[8];
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20) {
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Fills the list part after part; `parts` and `onScroll` are set before it.
constexpr std::string_view fillListScript = R"(
(function () {
  var list = document.querySelector('[data-testid="listed-item-list"]');
  var end = document.querySelector('[data-testid="list-end"]');
  var next = 1, asking = false;
  function endInView() {
    var r = end.getBoundingClientRect();
    return r.top < innerHeight && r.bottom >= 0;
  }
  function ask() {
    asking = true;
    fetch("/api/listings?part=" + next + "&of=" + parts)
      .then(function (r) { return r.text(); })
      .then(function (entries) {
        list.insertAdjacentHTML("beforeend", entries);
        next++;
        asking = false;
        if (next <= parts && (!onScroll || endInView())) ask();
      });
  }
  ask();
  if (onScroll) {
    new IntersectionObserver(function (seen) {
      if (seen[seen.length - 1].isIntersecting && !asking && next <= parts) ask();
    }).observe(end);
  }
})();
</script>
)";

// After the sign-in button clears the signed-out state, the page follows the "return" parameter
// only when it is an http or https URL, and goes to the top page otherwise.
constexpr std::string_view signinScript = R"(<script>
(function () {
  var back = new URLSearchParams(location.search).get("return");
  document.querySelector('[data-testid="signin-button"]').addEventListener("click", function () {
    fetch("/api/signed-out", { method: "POST", body: "false" }).then(function () {
      location.href = back && /^https?:\/\//.test(back) ? back : "/";
    });
  });
})();
</script>
)";

}  // namespace

std::string top() {
    return document(
        "Zelkora - 中古品マーケット (demo)",
        "<h1>Zelkora</h1>\n<p>中古品マーケット (demo)</p>\n"
        "<nav><a href=\"/mypage/listings\" data-testid=\"listings-link\">出品した商品</a>"
        "</nav>\n");
}

// Splits listings() into `parts` slices, rounding the size up, and returns the `part`-th slice
// (counting from 1) as <li> entries. E.g. 10 listings in 3 parts gives slices of 4: part 1 covers
// 0–3, part 2 covers 4–7, part 3 covers 8–9 and part 4 is empty. A part or parts of 0 counts as 1.
std::string listingEntries(const Catalog& catalog, std::size_t part, std::size_t parts) {
    std::string body;
    const auto& listed = catalog.listings();
    parts = std::max<std::size_t>(parts, 1);
    const std::size_t size = (listed.size() + parts - 1) / parts;
    const std::size_t from = std::min(listed.size(), (std::max<std::size_t>(part, 1) - 1) * size);
    const std::size_t to = std::min(listed.size(), from + size);
    for (std::size_t n = from; n < to; ++n) {
        const Item& item = catalog.items()[listed[n]];
        body += "<li><a href=\"";
        // The href and nameHtml overrides go in as written, so they may hold markup. Only the
        // plain name is escaped.
        body += item.href ? *item.href : "/item/" + item.id;
        body += "\"><p data-testid=\"item-label\">";
        body += item.nameHtml ? *item.nameHtml : escapeHtml(item.name);
        body += "</p><span data-testid=\"price\">";
        // Without an override the price shows as the yen sign, a line break and the grouped
        // digits, e.g. "¥<br>5,000".
        body += item.priceHtml ? withPrice(*item.priceHtml, item)
                               : "\u00a5<br>" + groupDigits(item.price);
        body += "</span></a></li>\n";
    }
    return body;
}

std::string listings(const Catalog& catalog, const ListingsLayout& layout) {
    std::string body = "<h1>出品した商品</h1>\n";
    // Each entry is 150 px tall, so how soon the end marker comes into view depends on how many
    // entries have arrived.
    if (layout.onScroll)
        body += "<style>main li { height: 150px; box-sizing: border-box; }</style>\n";
    body += "<ul data-testid=\"listed-item-list\">\n";
    // A delay, more than one part or load-on-scroll each make the page draw the list empty and let
    // the script fetch it. Otherwise every entry is written into the page.
    const bool deferred = layout.deferred || layout.parts > 1 || layout.onScroll;
    if (!deferred) body += listingEntries(catalog);
    body += "</ul>\n";
    // Drawn empty, the list is filled in as the shop's answers arrive.
    if (deferred) {
        // Defines the globals parts and onScroll in the same script element that fillListScript
        // then continues and closes.
        body += "<div data-testid=\"list-end\"></div>\n<script>\nvar parts = " +
                std::to_string(std::max<std::size_t>(layout.parts, 1)) +
                ", onScroll = " + (layout.onScroll ? "true" : "false") + ";";
        body += fillListScript;
    }
    return document("出品した商品 - Zelkora (demo)", body);
}

// Returns an empty string when none of the three is asked for. The long poll sends its request
// again as soon as one answers, and 1 s after a failure. The ping and the clock use setInterval
// with the given count, e.g. 250 ms gives a period of 250.
std::string busyScript(bool longPoll, std::optional<std::chrono::milliseconds> pingEvery,
                       std::optional<std::chrono::milliseconds> clockEvery) {
    if (!longPoll && !pingEvery && !clockEvery) return {};
    std::string out = "<script>\n(function () {\n";
    if (longPoll)
        out +=
            "  function poll() {\n"
            "    fetch(\"/api/poll\").then(function (r) { return r.text(); })\n"
            "      .then(poll, function () { setTimeout(poll, 1000); });\n"
            "  }\n  poll();\n";
    if (pingEvery)
        out += "  setInterval(function () { fetch(\"/api/ping\", { method: \"POST\" }); }, " +
               std::to_string(pingEvery->count()) + ");\n";
    if (clockEvery)
        out +=
            "  var header = document.querySelector(\"header\");\n"
            "  var clock = document.createElement(\"span\");\n"
            "  clock.setAttribute(\"data-testid\", \"clock\");\n"
            "  clock.style.cssText = \"color: #fff; margin-left: 16px\";\n"
            "  header.appendChild(clock);\n"
            "  setInterval(function () {\n"
            "    var now = new Date().toISOString().substring(11, 23);\n"
            "    clock.textContent = \"セール終了まで \" + now;\n"
            "    header.setAttribute(\"data-time\", now);\n"
            "  }, " +
            std::to_string(clockEvery->count()) + ");\n";
    return out + "})();\n</script>\n";
}

std::string editPage(const Item& item, const std::string& priceField) {
    // The initial value is the editValue override with the price put in, or by default the plain
    // digits such as "5000", never the grouped form.
    const std::string value =
        item.editValue ? withPrice(*item.editValue, item) : std::to_string(item.price);
    std::string body =
        "<h1>商品の編集</h1>\n<p data-testid=\"item-name\">" + escapeHtml(item.name) + "</p>\n";
    // title-autofocus uses the plain form with an added title field; any other editForm value
    // takes the React path.
    const bool titleField = item.editForm == "title-autofocus";
    if (item.editForm && !titleField) {
        // The React page carries its data in escaped data- attributes and returns early. So the
        // not-public notice, the alert and the activate button never appear on it.
        body += "<div id=\"edit-root\" data-item-id=\"" + escapeHtml(item.id) + "\" data-form=\"" +
                escapeHtml(*item.editForm) + "\" data-value=\"" + escapeHtml(value) +
                "\"></div>\n" +
                "<script src=\"/static/react.js\"></script>\n"
                "<script src=\"/static/react-dom.js\"></script>\n";
        body += reactEditScript;
        return document("商品の編集 - Zelkora (demo)", body);
    }
    if (!item.isPublic) body += "<p data-testid=\"item-status\">この商品は公開停止中です</p>\n";
    // A notice that holds the page's loading until it is answered.
    if (item.editAlert) body += "<script>alert(" + scriptString(*item.editAlert) + ");</script>\n";
    // data-guard-unsaved is set only for an item whose saves are refused, which turns on the
    // script's leave-page prompt. The price field's name is the configurable priceField, while its
    // id stays "price", which the scripts use to find it.
    body += "<form id=\"edit-form\" data-item-id=\"" + escapeHtml(item.id) + "\"" +
            (item.refuseSave ? " data-guard-unsaved=\"1\"" : "") +
            " onsubmit=\"return false;\">\n" +
            (titleField ? "<label for=\"title\">商品名</label><br>\n"
                          "<input id=\"title\" name=\"title\" type=\"text\" value=\"" +
                              escapeHtml(item.name) + "\"><br>\n"
                        : std::string()) +
            "<label for=\"price\">販売価格 (¥300〜9,999,999)</label><br>\n"
            "<input id=\"price\" name=\"" +
            escapeHtml(priceField) +
            "\" type=\"text\" inputmode=\"numeric\" "
            "autocomplete=\"off\" value=\"" +
            escapeHtml(value) +
            "\"><br>\n"
            "<button type=\"button\" data-testid=\"edit-button\">変更する</button>\n";
    // Only an item that is not public gets this button, and the script attaches its handler only
    // when it finds the button.
    if (!item.isPublic)
        body += "<button type=\"button\" data-testid=\"activate-button\">公開する</button>\n";
    body += "<p data-testid=\"save-status\" role=\"status\"></p>\n</form>\n";
    body += editScript;
    return document("商品の編集 - Zelkora (demo)", body);
}

std::string itemPage(const Item& item) {
    // The name is escaped for both the heading and the title, and the edit link uses the escaped
    // id under /sell/edit/.
    std::string body = "<h1>" + escapeHtml(item.name) + "</h1>\n<p data-testid=\"price\">\u00a5" +
                       groupDigits(item.price) + "</p>\n";
    if (!item.isPublic) body += "<p>この商品は公開停止中です</p>\n";
    body += "<p><a href=\"/sell/edit/" + escapeHtml(item.id) + "\">商品の編集</a></p>\n";
    return document(escapeHtml(item.name) + " - Zelkora (demo)", body);
}

std::string signin() {
    std::string body =
        "<h1>ログイン</h1>\n<p>出品した商品を見るにはログインしてください。</p>\n"
        "<button type=\"button\" data-testid=\"signin-button\">ログイン</button>\n";
    body += signinScript;
    return document("ログイン - Zelkora (demo)", body);
}

std::string tooManyRequests() {
    return document("429 Too Many Requests - Zelkora (demo)",
                    "<h1>アクセスが集中しています</h1>\n<p>しばらく時間をおいてから、もう一度お試し"
                    "ください。</p>\n");
}

std::string notFound() {
    return document("ページが見つかりません - Zelkora (demo)",
                    "<h1>ページが見つかりません</h1>\n<p><a href=\"/\">トップページへ</a></p>\n");
}

}  // namespace zelkora::demo::pages
