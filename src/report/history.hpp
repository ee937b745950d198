// The shop's price history: one observation per price log file, one record per item ID.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/price_log.hpp"

namespace zelkora::report {

// The price log format, shared with the tool.
using pricelog::EntryKind;
using pricelog::LogName;
using pricelog::parseEntry;
using pricelog::parseLogName;
using pricelog::PriceFailure;
using pricelog::PriceLine;
using pricelog::scanPriceLog;
using pricelog::ScanResult;

// One price log file: the shop as it was listed at that time.
struct Observation {
    LogName time;
    std::string fileName;
    std::int64_t listed = 0;      // distinct item IDs in the file
    std::int64_t totalPrice = 0;  // their prices added up, in yen
};

enum class Status { Listed, AtFloor, Gone };
std::string_view statusName(Status status);  // "listed", "at_floor", "gone"

struct PricePoint {
    std::uint32_t observation;  // index into History::observations()
    std::int64_t price;
};

struct Item {
    std::string id;
    std::string name;                // as in the newest file that lists the item
    std::vector<PricePoint> prices;  // one per observation that lists the item, oldest first
    std::int64_t lowestPrice = 0;

    std::uint32_t firstSeen() const { return prices.front().observation; }
    std::uint32_t lastSeen() const { return prices.back().observation; }
    std::int64_t firstPrice() const { return prices.front().price; }
    std::int64_t lastPrice() const { return prices.back().price; }
};

// An item of the newest price log file that found items (price lines or lines of price texts
// that were not a number: files with neither are passed over here as for the observations) whose
// price text was not a number there (its line "商品 <id> の価格取得失敗: ..."), and which that file
// gives no price line: it is still listed, at a price that the report does not know.
struct Unread {
    std::string id;
    std::string error;  // the error of the file's first such line for the item
    const Item* item;   // its prices of earlier files; none for an item never read before
};

// Built from the price log files in time order: begin() for each file with price lines, then its
// price lines; sawLog() for each file without one. Either way, then addFailure() for the file's
// lines of price texts that were not a number.
class History {
  public:
    void begin(const LogName& time, std::string fileName);
    // An item that a file lists twice counts once; its later line gives the price and name.
    void add(const PriceLine& line);
    // A price log file of that time without a price line (an empty shop, a pass that stopped
    // early, a shop whose every price text failed), which is no observation but tells that a run
    // wrote a price log then.
    void sawLog(const LogName& time);
    void addFailure(const PriceFailure& failure);

    const std::vector<Observation>& observations() const { return observations_; }
    // Every item ever seen, in the order of first appearance.
    const std::vector<Item>& items() const { return items_; }
    // The items of the newest file in its order (indexes into items()).
    const std::vector<std::uint32_t>& newest() const { return newest_; }
    // The time of the newest price log file, with or without price lines; none before any.
    const std::optional<LogName>& newestLog() const { return newestLog_; }
    // The price log files without a price line that came after the newest observation.
    std::size_t logsWithoutPrices() const { return logsWithoutPrices_; }
    // The items whose price could not be read in the newest file that found items, in the order
    // of their lines, and that file's time (none without such items).
    std::vector<Unread> unread() const;
    bool isUnread(const Item& item) const;
    const std::optional<LogName>& unreadIn() const { return failuresIn_; }
    // Whether that file is newer than the newest observation: it found items but read no price.
    bool unreadWithoutPrices() const { return failuresIn_ && !failuresInObservation_; }

    // An unread item is listed (or at its floor at its last price read), not gone.
    Status status(const Item& item, std::int64_t floor) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };

    std::vector<Observation> observations_;
    std::vector<Item> items_;
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index_;
    std::vector<std::uint32_t> newest_;
    std::optional<LogName> newestLog_;
    std::size_t logsWithoutPrices_ = 0;
    // The failures of the newest file that found items, one per item ID, in the order of their
    // lines.
    std::vector<std::pair<std::string, std::string>> failures_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> failureIndex_;
    std::optional<LogName> failuresIn_;
    bool failuresInObservation_ = false;
    // The file being read.
    LogName current_;
    bool currentIsObservation_ = false, currentHasFailures_ = false;

    void startFile(const LogName& time, bool observation);
    void clearFailures();
    bool pricedInNewest(std::string_view id) const;
};

// The newest price log when it is more than two days older than `now` (both local times): the
// daily runs have stopped writing price logs. `days` counts whole days.
struct StaleLogs {
    LogName newest;
    std::int64_t days;
};
std::optional<StaleLogs> staleLogs(const History& history, const LogName& now);

// The newest price log has no price line while the observation before it had some, and the
// files without a price line since then are no more than one run writes (two): the newest run
// found no item (or read no price: `unread` items), after `listed` items at `before`. A shop
// that sold everything sees this once.
struct EmptyNewest {
    LogName newest;
    LogName before;
    std::int64_t listed;
    std::size_t unread;
};
std::optional<EmptyNewest> emptyNewest(const History& history);

}  // namespace zelkora::report
