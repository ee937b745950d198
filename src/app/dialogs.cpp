// Page dialogs as the run log tells them, and the check after the run that the listings page shows
// the prices that the discount pass set.
#include "app/market.hpp"
#include "common/run_log.hpp"
#include "common/text.hpp"

namespace zelkora::app {

namespace {

// The longest part of a dialog's message that its line shows, in characters.
constexpr std::size_t kDialogMessageLimit = 200;

// `s` cut after `limit` characters, with "…" in place of the rest.
std::string cutText(std::string_view s, std::size_t limit) {
    const std::string_view head = text::firstChars(s, limit);
    return head.size() == s.size() ? std::string(s) : std::string(head) + "…";
}

}  // namespace

std::string dialogLine(const session::Dialog& dialog, std::string_view itemID) {
    std::string kind;
    if (dialog.type == "alert")
        kind = "お知らせ（alert）";
    else if (dialog.type == "confirm")
        kind = "確認（confirm）";
    else if (dialog.type == "prompt")
        kind = "入力（prompt）";
    else if (dialog.type == "beforeunload")
        kind = "ページを離れる確認（beforeunload）";
    else
        kind = "（" + text::quote(dialog.type) + "）";

    std::string answer;
    if (dialog.type == "beforeunload")
        answer = dialog.accepted ? "ページを離れました（保存していない入力は破棄されます）"
                                 : "ページに留まりました";
    else if (dialog.accepted)
        answer = "OK で閉じました";
    else
        answer = "キャンセルで閉じました";

    std::string line;
    // The page is named: a "leave this page?" prompt comes from the page being left, which may
    // be an earlier item's.
    if (!itemID.empty()) line += "商品 " + std::string(itemID) + " の処理中に、";
    line += "ページ" + (dialog.url.empty() ? std::string() : " " + dialog.url + " ") +
            "がダイアログ「" + kind + "」を開きました";
    if (!dialog.message.empty())
        line += ": " + text::quote(cutText(dialog.message, kDialogMessageLimit));
    line += " → " + answer;
    return line;
}

void logDialogs(Session& ctx, std::shared_ptr<const ItemOnHand> onHand) {
    ctx.observeDialogs([onHand = std::move(onHand)](const session::Dialog& dialog) {
        runlog::print(dialogLine(dialog, onHand ? onHand->get() : std::string()));
    });
}

std::vector<std::string> unconfirmedPriceLines(const PriceMap& announced, const PriceMap& read) {
    std::vector<std::string> lines;
    for (const auto& [id, price] : announced) {
        const auto shown = read.find(id);
        if (shown == read.end()) {
            lines.push_back("商品 " + id + " の新しい価格 " + std::to_string(price) +
                            " 円を一覧ページで確認できませんでした。編集ページで価格を確認して"
                            "ください");
        } else if (shown->second != price) {
            lines.push_back(
                "商品 " + id + " の価格は " + std::to_string(price) +
                " 円になるはずですが、一覧ページでは " + std::to_string(shown->second) +
                " 円です。保存されなかった可能性があるため、編集ページで確認してください");
        }
    }
    return lines;
}

}  // namespace zelkora::app
