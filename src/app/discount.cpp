// The discount pass: each item's edit page filled in and saved, as the seller would by hand.
#include <cctype>

#include "app/market.hpp"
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

std::int64_t discountedPrice(std::int64_t price) {
    const std::int64_t lowered = price - config::PriceDecreaseAmount;
    return lowered < config::MinPrice ? config::MinPrice : lowered;
}

void discountPrices(Session& ctx, const config::Settings& settings,
                    const std::vector<std::string>& ids) {
    const auto pause = session::pause(std::chrono::seconds(config::waitTime));
    for (const std::string& id : ids) {
        const std::string url = settings.editPageURL(id);
        printLine("Processing " + url + "\n");
        // An ID read from the page must not move the address off this item's edit page.
        if (auto err = checkItemID(id)) {
            runlog::print("商品 " + id + " の処理中にエラー発生: " + err->message() + "\n");
            continue;
        }

        bool hasActivateBtn = false;
        std::string priceStr;
        if (auto err =
                session::run(ctx, {
                                      session::navigate(url),
                                      session::waitVisible("body"),
                                      session::consoleEvaluate(kActivateButtonTest, hasActivateBtn),
                                      session::readValue(kPriceInput, priceStr),
                                  })) {
            runlog::print("商品 " + id + " の処理中にエラー発生: " + err->message() + "\n");
            continue;
        }
        if (hasActivateBtn) {
            printLine("商品 " + id + " は非公開のためスキップします\n");
            continue;
        }
        auto price = text::parseInt64(text::trimSpace(priceStr));
        if (!price) {
            runlog::print("商品 " + id + " の価格取得失敗: " + price.error().message() + "\n");
            continue;
        }
        // A discount never raises a price: one already below the floor is kept as it is.
        if (*price < config::MinPrice) {
            printLine("商品 " + id + " の価格 " + std::to_string(*price) + " は下限 " +
                      std::to_string(config::MinPrice) + " を下回るため据え置きます\n");
            continue;
        }
        const std::int64_t newPrice = discountedPrice(*price);
        printLine("商品 " + id + " の価格を " + std::to_string(*price) + " → " +
                  std::to_string(newPrice) + " に値引きします\n");
        if (auto err =
                session::run(ctx, {
                                      session::focus(kPriceInput),
                                      pause,
                                      session::setValue(kPriceInput, ""),
                                      session::typeText(kPriceInput, std::to_string(newPrice)),
                                      session::blur(kPriceInput),
                                      session::click(kSaveButton),
                                      pause,
                                  })) {
            runlog::print("商品 " + id + " の価格変更時にエラー: " + err->message() + "\n");
            continue;
        }
        printLine("商品 " + id + " の価格変更完了\n");
    }
}

}  // namespace zelkora::app
