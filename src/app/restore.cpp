// The restore pass: each listed item put back to its price in a price log file, through its edit
// page, as the discount pass sets a new price.
#include <unordered_set>

#include "app/market.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"
#include "common/text.hpp"

namespace zelkora::app {

namespace {

// One item's turn: its price in the file typed and saved when its edit page shows another.
// A preview follows an item listed twice as discountItem does, through `previewed`.
Turn restoreItem(Session& ctx, const config::Settings& settings, const std::string& id,
                 const RestorePlan& plan, const session::Step& pause, PriceMap* announced,
                 PriceMap& previewed, std::string& failure) {
    const config::Rule rule = settings.ruleFor(id);
    if (rule.step.isSkip()) {
        printLine("商品 " + id + " はルール（skip、" + ruleSourceText(rule.stepFrom) +
                  "）によりそのままにします\n");
        return Turn::Unopened;
    }
    const auto saved = plan.prices.find(id);
    if (saved == plan.prices.end()) {
        printLine("商品 " + id + " は価格ログにないためそのままにします\n");
        return Turn::Unopened;
    }
    std::int64_t price = 0;
    if (auto turn = readEditPrice(ctx, settings, id, price, failure)) return *turn;
    const std::string again = previewedAgain(settings, previewed, id, price);
    // The seller had this price before: no floor, and it may be higher than today's.
    const std::int64_t oldPrice = saved->second;
    if (oldPrice == price) {
        printLine("商品 " + id + " の価格 " + std::to_string(price) +
                  " は価格ログと同じためそのままにします" + again + "\n");
        return Turn::Done;
    }
    const std::string prices = std::to_string(price) + " → " + std::to_string(oldPrice);
    if (settings.dryRun) {
        previewed[id] = oldPrice;
        printLine("商品 " + id + " の価格は " + prices + " に戻ります（プレビュー: 変更しません）" +
                  again + "\n");
        return Turn::Changed;
    }
    if (runCut(ctx)) return Turn::Stopped;
    printLine("商品 " + id + " の価格を " + prices + " に戻します\n");
    if (announced) (*announced)[id] = oldPrice;
    return typeAndSave(ctx, id, oldPrice, pause, announced, failure);
}

}  // namespace

DiscountOutcome restorePrices(Session& ctx, const config::Settings& settings,
                              const std::vector<std::string>& ids, const RestorePlan& plan,
                              PriceMap* announced) {
    PriceMap previewed;
    return workItems(
        ctx, settings, ids,
        [&](const std::string& id, const session::Step& pause, std::string& failure) {
            return restoreItem(ctx, settings, id, plan, pause, announced, previewed, failure);
        },
        "価格の復元");
}

std::string unlistedRestoreLine(const RestorePlan& plan, const std::vector<std::string>& ids) {
    const std::unordered_set<std::string_view> listed(ids.begin(), ids.end());
    constexpr std::size_t kShown = 20;
    std::string named;
    std::size_t count = 0;
    for (const auto& [id, price] : plan.prices) {
        if (listed.contains(id)) continue;
        if (++count <= kShown) named += (count > 1 ? ", " : "") + text::quote(id);
    }
    std::string line = "価格ログ " + plan.file + " の商品のうち、出品中の商品一覧にないもの" +
                       "（売れたか削除された商品。手を付けていません）: " + std::to_string(count) +
                       " 件";
    if (count == 0) return line;
    if (count > kShown) named += " ほか " + std::to_string(count - kShown) + " 件";
    return line + ": " + named;
}

}  // namespace zelkora::app
