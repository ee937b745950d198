// The price log pass: one new file under "ZelkoraLog" with every listed item's ID, name and price.
#include "common/price_log.hpp"

#include <cstring>
#include <unordered_set>

#include "app/market.hpp"
#include "app/progress.hpp"
#include "app/stop.hpp"
#include "common/run_log.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "session/steps.hpp"

namespace zelkora::app {

namespace {

constexpr const char* kLogDir = "ZelkoraLog";

// The pass's file, which is the run log's sink while it is open.
class LogFile {
  public:
    LogFile(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {
        runlog::redirect(file_);
    }
    ~LogFile() {
        // Back to standard error first, so nothing written after the pass is lost.
        runlog::redirect(nullptr);
        std::fclose(file_);
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The first line that did not reach the file (a full disk...). The run log wrote it to
    // standard error instead, but the file is not the whole price log.
    MaybeError writeError() const {
        if (const int err = runlog::fileWriteError())
            return Error("write " + path_ + ": " + platform::errorText(err));
        return std::nullopt;
    }

  private:
    std::string path_;
    std::FILE* file_;
};

// The price log file could not be made or written: the run then has no whole record of the prices.
Error notWritten(const Error& err) {
    return Error(err.message(), ErrorKind::FileSystem);
}

// The line of one list entry: its price line, its parse failure, or nothing when the entry is not
// one of the listed items. With `read`, the price of a price line is put there.
void logEntry(const std::string& href, const std::string& name, const std::string& priceText,
              const std::unordered_set<std::string>& itemIDs, PriceMap* read) {
    const auto itemID = itemIDFromHref(href);
    if (!itemID) return;
    const std::string id(*itemID);
    if (!itemIDs.contains(id)) return;
    auto price = text::parseInt64(cleanPriceText(priceText));
    if (!price) {
        runlog::print(pricelog::priceParseFailureLine(id, price.error().message()) + "\n");
        return;
    }
    runlog::print(pricelog::priceLine(id, name, *price) + "\n");
    if (read) (*read)[id] = *price;
}

}  // namespace

std::string cleanPriceText(std::string_view priceText) {
    std::string s = text::removeAll(priceText, ",");
    s = text::removeAll(s, "円");
    s = text::removeAll(s, "¥\n");
    return std::string(text::trimSpace(s));
}

Result<std::pair<std::string, std::FILE*>> createPriceLogFile(const std::string& dir,
                                                              const std::string& stamp) {
    for (int n = 1;; ++n) {
        const std::string name = n == 1 ? stamp + ".log" : stamp + "-" + std::to_string(n) + ".log";
        const std::string path = dir + platform::separator + name;
        // Binary: every line ends with a line feed alone, on every system.
        const platform::NewFile created = platform::createNewFile(path);
        if (!created.file) {
            if (created.existed && n < 1000) continue;  // an earlier pass's file: never empty it
            return Error("open " + path + ": " + created.reason);
        }
        // Unbuffered: the run log writes and flushes whole lines, and a line that fails to reach
        // the file must leave nothing behind in a buffer.
        std::FILE* file = created.file;
        return std::pair{path, file};
    }
}

MaybeError logPrice(Session& ctx, const config::Settings& settings,
                    const std::vector<std::string>& ids, PriceMap* read, bool listShown) {
    printLine("出品中の商品一覧からログファイル作成開始\n");
    if (auto err = platform::makeFolders(kLogDir)) return notWritten(*err);
    auto created = createPriceLogFile(kLogDir, text::localTime("%Y%m%d%H%M%S"));
    if (!created) return notWritten(created.error());
    LogFile logFile(created->first, created->second);
    // A preview run changes nothing, and its one file says so before anything else.
    if (settings.dryRun) runlog::print(pricelog::kPreviewMark);
    // The listing collection has waited for the list already: it is not waited for once more.
    if (!listShown)
        return Error::wrap("一覧ページの読み込み失敗",
                           Error("the item list did not show when the listings were collected"));

    const std::unordered_set<std::string> itemIDs(ids.begin(), ids.end());

    // A seller signed out meanwhile is sent to the sign-in host, where the list never shows: the
    // error then tests isWaitStopped().
    const session::StopWhen signedOut = onSigninHost(settings);
    if (auto err = session::run(ctx, {
                                         session::navigate(settings.listingsURL()),
                                         session::stopIf(signedOut),
                                         session::waitVisible(kItemListSelector, signedOut),
                                     }))
        return Error::wrap("一覧ページの読み込み失敗", *err);
    // A list that the page fetches after it is drawn, or in parts, shows empty or short at first:
    // the entries are counted once the list itself has settled, as the listing collection waits
    // for it. (With no listed item there is nothing to wait for: no entry could get a price line.)
    if (!ids.empty()) {
        std::vector<session::AttributeMap> links;
        if (auto err = readItemLinks(ctx, settings, links); err && !err->isWaitTimeout())
            return Error::wrap("一覧ページの読み込み失敗", *err);
    }

    std::int64_t itemCount = 0;
    if (auto err = session::run(
            ctx,
            {session::evaluate(
                "document.querySelectorAll('ul[data-testid=\"listed-item-list\"] > li').length",
                itemCount)}))
        return Error::wrap("商品数の取得失敗", *err);
    progress::setTotal(itemCount > 0 ? static_cast<std::size_t>(itemCount) : 0);

    // An interrupted pass ends its file with the lines it has written so far.
    for (std::int64_t i = 0; i < itemCount; ++i) {
        if (runCut(ctx)) return Error::canceled();
        std::string selPrefix = kItemListSelector;
        selPrefix.append(" > li:nth-child(").append(std::to_string(i + 1)).append(")");
        std::string href, name, priceText;
        if (auto err = session::run(
                ctx, {
                         session::readAttribute(selPrefix + " a", "href", href),
                         session::readText(selPrefix + " p[data-testid=\"item-label\"]", name),
                         session::readText(selPrefix + " span[data-testid=\"price\"]", priceText),
                     })) {
            if (runCut(ctx)) return Error::canceled();
            runlog::print(pricelog::entryReadFailureLine(i, err->message()) + "\n");
            progress::itemDone();
            continue;
        }
        logEntry(href, name, priceText, itemIDs, read);
        progress::itemDone();
    }
    if (auto err = logFile.writeError()) return notWritten(*err);
    printLine("出品中の商品一覧からログファイル作成終了\n");
    return std::nullopt;
}

}  // namespace zelkora::app
