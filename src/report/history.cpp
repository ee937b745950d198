/*
 * Builds the shop's price history from the price log files, read in time order. begin() opens an
 * observation that add() fills with price lines, sawLog() notes a file without them, and
 * addFailure() keeps the unreadable prices of the newest file that found items, dropping those of
 * older files. unread(), isUnread() and status() join those failures with the observations.
 * staleLogs() and emptyNewest() turn the file times into the report's warnings.
 */
#include "report/history.hpp"

#include <algorithm>

namespace zelkora::report {

std::string_view statusName(Status status) {
    switch (status) {
        case Status::Listed:
            return "listed";
        case Status::AtFloor:
            return "at_floor";
        case Status::Gone:
            return "gone";
    }
    return "gone";
}

void History::startFile(const LogName& time, bool observation) {
    // Keeps the latest time seen, whether the file had price lines or not.
    if (!newestLog_ || *newestLog_ < time) newestLog_ = time;
    current_ = time;
    currentIsObservation_ = observation;
    currentHasFailures_ = false;
}

void History::clearFailures() {
    failures_.clear();
    failureIndex_.clear();
    failuresIn_.reset();
}

void History::begin(const LogName& time, std::string fileName) {
    observations_.push_back({time, std::move(fileName), 0, 0});
    newest_.clear();
    startFile(time, true);
    logsWithoutPrices_ = 0;
    // The newest observation found items: failures before it are old.
    clearFailures();
}

void History::sawLog(const LogName& time) {
    startFile(time, false);
    ++logsWithoutPrices_;
}

void History::addFailure(const PriceFailure& failure) {
    if (!currentHasFailures_) {
        // The first failure of this file: the file found items, so failures before it are old.
        clearFailures();
        failuresIn_ = current_;
        failuresInObservation_ = currentIsObservation_;
        currentHasFailures_ = true;
    }
    if (failureIndex_.contains(failure.id)) return;
    failureIndex_.emplace(std::string(failure.id), failures_.size());
    failures_.emplace_back(std::string(failure.id), std::string(failure.error));
}

bool History::pricedInNewest(std::string_view id) const {
    // When the failures came from the newest observation itself, an item that the same file also
    // priced on another line counts as read. Failures from a later file without prices never count
    // as priced.
    if (!failuresInObservation_) return false;
    const auto found = index_.find(id);
    return found != index_.end() && items_[found->second].lastSeen() + 1 == observations_.size();
}

std::vector<Unread> History::unread() const {
    std::vector<Unread> out;
    for (const auto& [id, error] : failures_) {
        if (pricedInNewest(id)) continue;
        const auto found = index_.find(id);
        // The pointer stays valid only while items_ does not grow.
        out.push_back({id, error, found == index_.end() ? nullptr : &items_[found->second]});
    }
    return out;
}

bool History::isUnread(const Item& item) const {
    return failureIndex_.contains(item.id) && !pricedInNewest(item.id);
}

void History::add(const PriceLine& line) {
    // Needs a prior begin(), which makes the last observation the one being filled.
    const auto current = static_cast<std::uint32_t>(observations_.size() - 1);
    Observation& obs = observations_.back();
    auto found = index_.find(line.id);
    if (found == index_.end()) {
        found =
            index_.emplace(std::string(line.id), static_cast<std::uint32_t>(items_.size())).first;
        items_.push_back({std::string(line.id), {}, {}, line.price});
    }
    Item& item = items_[found->second];
    if (item.name != line.name) item.name.assign(line.name);
    item.lowestPrice = std::min(item.lowestPrice, line.price);
    // A second line for the item in the same file: the total swaps the old price for the new one,
    // so 1000 and then 800 adds 1000 and then -200, 800 in all. listed and newest_ stay unchanged.
    if (!item.prices.empty() && item.prices.back().observation == current) {
        obs.totalPrice += line.price - item.prices.back().price;
        item.prices.back().price = line.price;
        return;
    }
    item.prices.push_back({current, line.price});
    ++obs.listed;
    obs.totalPrice += line.price;
    newest_.push_back(found->second);
}

Status History::status(const Item& item, std::int64_t floor) const {
    const bool inNewest = !observations_.empty() && item.lastSeen() + 1 == observations_.size();
    // An item is gone once the newest observation lacks it, unless the newest failing file lists
    // it as unread.
    if (!inNewest && !isUnread(item)) return Status::Gone;
    return item.lastPrice() <= floor ? Status::AtFloor : Status::Listed;
}

std::optional<StaleLogs> staleLogs(const History& history, const LogName& now) {
    constexpr std::int64_t kDay = 24 * 60 * 60;
    const auto& newest = history.newestLog();
    if (!newest) return std::nullopt;
    const std::int64_t age = now.seconds() - newest->seconds();
    // Two days or less gives no warning; an age of 3.5 days gives days = 3, because the division
    // truncates.
    if (age <= 2 * kDay) return std::nullopt;
    return StaleLogs{*newest, age / kDay};
}

}  // namespace zelkora::report

namespace zelkora::report {

std::optional<EmptyNewest> emptyNewest(const History& history) {
    const auto& obs = history.observations();
    const std::size_t since = history.logsWithoutPrices();
    if (obs.empty() || since == 0 || since > 2) return std::nullopt;
    // newestLog() is set here, since any observation came through begin(), which calls
    // startFile().
    return EmptyNewest{*history.newestLog(), obs.back().time, obs.back().listed,
                       history.unreadWithoutPrices() ? history.unread().size() : 0};
}

}  // namespace zelkora::report
