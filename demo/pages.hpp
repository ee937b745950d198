// The demo shop's HTML pages. Pure functions of the catalog: no I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "catalog.hpp"

namespace zelkora::demo::pages {

// Text made safe to place in HTML text and attribute values.
std::string escapeHtml(std::string_view text);

// 5000 → "5,000".
std::string groupDigits(std::int64_t value);

std::string top();
// How the listings page gets its entries.
struct ListingsLayout {
    // The item list is drawn empty, and the page's script fills it in from "/api/listings?part=K&
    // of=N", which answers listingEntries() for part K of `parts`, one part after another.
    bool deferred = false;
    std::size_t parts = 1;
    // Parts after the first are asked for once the marker below the list comes into view; the
    // entries are 150 px tall.
    bool onScroll = false;
};
std::string listings(const Catalog& catalog, const ListingsLayout& layout = {});
// The entries of part `part` (from 1) of `parts` nearly equal parts, in order.
std::string listingEntries(const Catalog& catalog, std::size_t part = 1, std::size_t parts = 1);
// The script that keeps a page busy (a long poll, a ping, a clock in the header); empty when the
// options ask for none of them.
std::string busyScript(bool longPoll, std::optional<std::chrono::milliseconds> pingEvery,
                       std::optional<std::chrono::milliseconds> clockEvery);
// `priceField`: the name of the price input (a redesigned page may rename it).
std::string editPage(const Item& item, const std::string& priceField = "price");
std::string itemPage(const Item& item);
std::string signin();
std::string notFound();
std::string tooManyRequests();

}  // namespace zelkora::demo::pages
