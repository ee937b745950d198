// The discount pass: each item's edit page filled in and saved, as the seller would by hand.
#include <cctype>
#include <unordered_set>

#include "app/market.hpp"
#include "app/progress.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"
#include "common/text.hpp"
#include "session/steps.hpp"

namespace zelkora::app {

namespace {
constexpr const char* kPriceInput = "input[name=\"price\"]";
constexpr const char* kSaveButton = "button[data-testid=\"edit-button\"]";
constexpr const char* kActivateButtonTest =
    "document.querySelector('button[data-testid=\"activate-button\"]') !== null";
}  // namespace

MaybeError checkItemID(std::string_view id) {
    // The browser takes C0 controls and spaces off both ends of an address, drops tabs and line
    // feeds anywhere in it, reads "\\" as "/" and "%2e" as ".", so look at the ID's path part as
    // the browser will. The ID ends the address: what comes off its end comes off the ID's.
    std::string_view rest = id;
    while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
    std::string path;
    for (char c : rest.substr(0, rest.find_first_of("?#"))) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        path += c == '\\' ? '/' : c;
    }
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        std::string segment = path.substr(begin, end - begin);
        for (char& c : segment) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string dots;
        for (std::size_t i = 0; i < segment.size();) {
            if (segment.compare(i, 3, "%2e") == 0) {
                dots += '.', i += 3;
            } else {
                dots += segment[i++];
            }
        }
        if (dots == "." || dots == "..")
            return Error("item ID " + text::quote(id) + " would lead away from its edit page");
        begin = end + 1;
    }
    return std::nullopt;
}

std::int64_t discountedPrice(std::int64_t price, std::int64_t floor, std::int64_t step) {
    return config::nextPrice(price, floor, config::Step::yen(step));
}

// ---- Each item's own rule ----

std::string ruleSourceText(config::RuleSource source) {
    switch (source) {
        case config::RuleSource::ItemRow:
            return "商品の行";
        case config::RuleSource::StarRow:
            return "* の行";
        case config::RuleSource::Defaults:
            break;
    }
    return "既定値";
}

std::string ruleText(const config::Rule& rule) {
    const std::string step =
        rule.step.kind == config::Step::Kind::Yen ? rule.step.text() + " 円" : rule.step.text();
    std::string out = "ルール: 下限 " + std::to_string(rule.floor) + " 円";
    if (rule.floorFrom != rule.stepFrom) out += "（" + ruleSourceText(rule.floorFrom) + "）";
    return out + "・値下げ " + step + "（" + ruleSourceText(rule.stepFrom) + "）";
}

std::string unlistedRulesLine(const config::Settings& settings,
                              const std::vector<std::string>& ids) {
    if (!settings.rules) return {};
    const std::unordered_set<std::string_view> listed(ids.begin(), ids.end());
    constexpr std::size_t kShown = 20;
    std::string named;
    std::size_t count = 0;
    for (const std::string& id : settings.rules->itemIDs()) {
        if (listed.contains(id)) continue;
        if (++count <= kShown) named += (count > 1 ? ", " : "") + text::quote(id);
    }
    if (count == 0) return {};
    if (count > kShown) named += " ほか " + std::to_string(count - kShown) + " 件";
    return "ルールファイル " + settings.rules->file() +
           " の商品 ID のうち、出品中の商品一覧にないもの（" + std::to_string(count) +
           " 件）: " + named;
}

void reportUnlistedRules(const config::Settings& settings, const std::vector<std::string>& ids) {
    if (auto line = unlistedRulesLine(settings, ids); !line.empty()) runlog::print(line);
}

std::string gaveUpLine(int streak, const std::string& lastFailure, std::size_t left,
                       std::string_view pass) {
    return std::string(pass) + "を中止しました: " + std::to_string(streak) +
           " 件続けて編集ページを処理できませんでした（最後は" + lastFailure + "）。残りの " +
           std::to_string(left) +
           " 件には手を付けていません。ショップのページが変わったか、ショップに処理を断られている"
           "可能性があります。これ以上は何も変更していません";
}

namespace {

// An edit page that the shop answered with an HTTP error (429 Too Many Requests, a maintenance
// page) holds no form: it fails at once instead of waiting out the bound for the price field.
MaybeError refuseErrorPage(const session::PageState& page) {
    auto answer = page.documentResponse();
    if (!answer || answer->status < 400) return std::nullopt;
    std::string status = std::to_string(answer->status);
    if (!answer->statusText.empty()) status += " " + answer->statusText;
    return Error("the edit page answered HTTP " + status);
}

}  // namespace

std::optional<Turn> readEditPrice(Session& ctx, const config::Settings& settings,
                                  const std::string& id, std::int64_t& price,
                                  std::string& failure) {
    const std::string url = settings.editPageURL(id);
    printLine("Processing " + url + "\n");
    // An ID read from the page must not move the address off this item's edit page.
    if (auto err = checkItemID(id)) {
        runlog::print("商品 " + id + " の処理中にエラー発生: " + err->message() + "\n");
        return Turn::Refused;
    }

    bool hasActivateBtn = false;
    std::string priceStr;
    // A seller signed out meanwhile is sent to the sign-in host: no wait for the form there.
    const session::StopWhen signedOut = onSigninHost(settings);
    if (auto err =
            session::run(ctx, {
                                  session::navigate(url),
                                  session::stopIf(signedOut),
                                  session::checkPage(refuseErrorPage),
                                  session::waitVisible("body", signedOut),
                                  session::consoleEvaluate(kActivateButtonTest, hasActivateBtn),
                                  session::readValue(kPriceInput, priceStr, signedOut),
                              })) {
        if (runCut(ctx)) return Turn::Stopped;  // cut short: nothing was changed
        if (err->isWaitStopped()) return Turn::SignedOut;
        runlog::print("商品 " + id + " の処理中にエラー発生: " + err->message() + "\n");
        failure = "商品 " + id + " の編集ページの表示と価格の読み取り: " + err->message();
        return Turn::PageFailed;
    }
    if (hasActivateBtn) {
        printLine("商品 " + id + " は非公開のためスキップします\n");
        return Turn::Private;
    }
    auto parsed = text::parseInt64(text::trimSpace(priceStr));
    if (!parsed) {
        runlog::print("商品 " + id + " の価格取得失敗: " + parsed.error().message() + "\n");
        return Turn::Unreadable;
    }
    price = *parsed;
    return std::nullopt;
}

Turn typeAndSave(Session& ctx, const std::string& id, std::int64_t newPrice,
                 const session::Step& pause, PriceMap* announced, std::string& failure) {
    // The price is typed as a person would; the field is read back before the save button is
    // pressed. A form that re-renders may put its old text back in front of the typing (a React
    // form does not see a value written by script): a field whose text ends with the typed digits
    // got the keys, and is typed over once more (its whole text selected, then typed). A field
    // that does not end with them did not get the keys (the focus moved to another field of the
    // form meanwhile), so they went elsewhere: saving now would save that other field with them.
    // A field that does not hold exactly the new price is never saved.
    const std::string typed = std::to_string(newPrice);
    std::string held;
    bool pressed = false;
    auto err = session::run(ctx, {
                                     session::focus(kPriceInput),
                                     pause,
                                     session::setValue(kPriceInput, ""),
                                     session::typeText(kPriceInput, typed),
                                     session::blur(kPriceInput),
                                     session::readValue(kPriceInput, held),
                                 });
    if (!err && held != typed && held.ends_with(typed)) {
        held.clear();
        err = session::run(ctx, {
                                    session::selectAll(kPriceInput),
                                    session::typeText(kPriceInput, typed),
                                    session::blur(kPriceInput),
                                    session::readValue(kPriceInput, held),
                                });
    }
    if (!err && held != typed) {
        if (runCut(ctx)) return Turn::Stopped;
        runlog::print(
            "商品 " + id + " の価格欄に " + typed +
            " を入力できなかったため保存しませんでした（価格欄の値: " + text::quote(held) + "）\n");
        if (announced) announced->erase(id);  // told here; the listings page need not be
        failure = "商品 " + id + " の価格の入力: 価格欄の値が " + typed + " ではなく " +
                  text::quote(held) + " です";
        return Turn::PageFailed;
    }
    if (!err)
        err = session::run(ctx, {
                                    session::click(kSaveButton, [&pressed] { pressed = true; }),
                                    pause,
                                });
    if (err) {
        if (runCut(ctx)) {
            // Before the button was pressed the page was left unsaved; once it was (even if the
            // stop came before the browser acknowledged the press), the save may or may not have
            // reached the marketplace before the tab was closed.
            if (pressed)
                runlog::print("商品 " + id +
                              " は保存ボタンを押した直後に中断したため、価格が変わったか"
                              "を出品ページで確認してください\n");
            return Turn::Stopped;
        }
        runlog::print("商品 " + id + " の価格変更時にエラー: " + err->message() + "\n");
        failure = "商品 " + id + " の価格の入力と保存: " + err->message();
        return Turn::PageFailed;
    }
    printLine("商品 " + id + " の価格変更完了\n");
    return Turn::Changed;
}

namespace {

// One item's turn on its edit page, under the item's own rule. A page failure puts the step that
// failed, with its error, in `failure`. A preview puts the price it would set in `previewed`, and
// takes an item listed again from there, as the run would find it after its earlier turn.
Turn discountItem(Session& ctx, const config::Settings& settings, const std::string& id,
                  const session::Step& pause, PriceMap* announced, PriceMap& previewed,
                  std::string& failure) {
    const config::Rule rule = settings.ruleFor(id);
    // An item whose rule says skip is left alone: its edit page is not even opened.
    if (rule.step.isSkip()) {
        printLine("商品 " + id + " はルール（skip、" + ruleSourceText(rule.stepFrom) +
                  "）によりそのままにします\n");
        return Turn::Unopened;
    }
    // A preview with a rules file shows the rule beside the price it would set.
    const std::string ruleNote = settings.dryRun && settings.rules ? " " + ruleText(rule) : "";
    const std::string floor = std::to_string(rule.floor);
    std::int64_t price = 0;
    if (auto turn = readEditPrice(ctx, settings, id, price, failure)) return *turn;
    const std::string again = previewedAgain(settings, previewed, id, price);
    // A discount never raises a price: one already below the floor is kept as it is.
    if (price < rule.floor) {
        printLine("商品 " + id + " の価格 " + std::to_string(price) + " は下限 " + floor +
                  " を下回るため据え置きます" + again + ruleNote + "\n");
        return Turn::Done;
    }
    const std::int64_t newPrice = config::nextPrice(price, rule.floor, rule.step);
    const Turn changed = newPrice != price ? Turn::Changed : Turn::Done;
    const std::string prices = std::to_string(price) + " → " + std::to_string(newPrice);
    if (settings.dryRun) {
        previewed[id] = newPrice;
        // The run types and saves a price at the floor all the same.
        if (changed == Turn::Changed) {
            printLine("商品 " + id + " の価格は " + prices +
                      " になります（プレビュー: 変更しません）" + again + ruleNote + "\n");
        } else {
            printLine("商品 " + id + " の価格は " + std::to_string(price) +
                      " のまま、同じ価格で保存し直されます（プレビュー: 変更しません）" + again +
                      ruleNote + "\n");
        }
        return changed;
    }
    if (runCut(ctx)) return Turn::Stopped;
    printLine("商品 " + id + " の価格を " + prices + " に値引きします\n");
    if (announced) (*announced)[id] = newPrice;
    const Turn saved = typeAndSave(ctx, id, newPrice, pause, announced, failure);
    return saved == Turn::Changed ? changed : saved;
}

}  // namespace

std::string previewedAgain(const config::Settings& settings, const PriceMap& previewed,
                           const std::string& id, std::int64_t& price) {
    if (!settings.dryRun) return {};
    const auto earlier = previewed.find(id);
    if (earlier == previewed.end()) return {};
    const std::string shown = std::to_string(price);
    price = earlier->second;
    return "（一覧に再び出てきた商品: 編集ページの " + shown +
           " ではなく、それまでのプレビューの価格から）";
}

DiscountOutcome discountPrices(Session& ctx, const config::Settings& settings,
                               const std::vector<std::string>& ids, PriceMap* announced) {
    PriceMap previewed;
    return workItems(
        ctx, settings, ids,
        [&](const std::string& id, const session::Step& pause, std::string& failure) {
            return discountItem(ctx, settings, id, pause, announced, previewed, failure);
        },
        "値引き");
}

std::string outcomeLine(const DiscountOutcome& o, bool restore, std::size_t unconfirmed) {
    auto count = [](std::size_t n) { return " " + std::to_string(n) + " 件"; };
    std::string line = restore ? "復元終了: 価格を戻した商品" : "値引き終了: 価格を変更した商品";
    line += count(o.changes);
    if (unconfirmed > 0)
        line += "（うち一覧ページで新しい価格を確かめられなかった商品" + count(unconfirmed) + "）";
    line += "、そのままの商品" + count(o.kept) + "、スキップした商品" + count(o.skipped) +
            "、処理できなかった商品" + count(o.failed);
    if (o.untouched > 0) line += "、中止したため手を付けていない商品" + count(o.untouched);
    return line;
}

DiscountOutcome workItems(Session& ctx, const config::Settings& settings,
                          const std::vector<std::string>& ids, const ItemTurn& turnOf,
                          std::string_view pass) {
    const auto pause = session::pause(std::chrono::seconds(config::waitTime));
    progress::setTotal(ids.size());
    // A dialog that an edit page opens is told with the item it came with.
    auto onHand = std::make_shared<ItemOnHand>();
    logDialogs(ctx, onHand);
    struct Restore {
        Session& ctx;
        ~Restore() { logDialogs(ctx); }
    } restore{ctx};
    DiscountOutcome outcome;
    FailureStreak streak(settings.maxFailuresInARow);
    // An interrupted run stops before the next item, and the item it cut short is not counted;
    // so does a signed-out seller's, whose item is not done either.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (runCut(ctx)) break;
        const std::string& id = ids[i];
        onHand->set(id);
        std::string failure;
        const Turn turn = turnOf(id, pause, failure);
        onHand->set({});
        if (turn == Turn::Stopped) break;
        if (turn == Turn::SignedOut) {
            outcome.signedOut = true;
            break;
        }
        switch (turn) {
            case Turn::Changed:
                ++outcome.changes;
                break;
            case Turn::Done:
                ++outcome.kept;
                break;
            case Turn::Unopened:
            case Turn::Private:
                ++outcome.skipped;
                break;
            default:  // refused, unreadable, a page failure
                ++outcome.failed;
                break;
        }
        progress::itemDone();
        // Edit pages that fail one after another are the shop's doing, not the items': a changed
        // page or a shop that turns the run away would fail every item left the same way.
        if (streak.add(turn)) {
            runlog::print(gaveUpLine(streak.count(), failure, ids.size() - i - 1, pass));
            outcome.gaveUp = true;
            outcome.untouched = ids.size() - i - 1;
            break;
        }
    }
    return outcome;
}

}  // namespace zelkora::app
