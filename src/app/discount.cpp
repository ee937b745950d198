// The discount pass: each item's edit page filled in and saved, as the seller would by hand.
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
