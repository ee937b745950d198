// The demo shop's HTML pages. Pure functions of the catalog: no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalog.hpp"

namespace zelkora::demo::pages {

// Text made safe to place in HTML text and attribute values.
std::string escapeHtml(std::string_view text);

// 5000 → "5,000".
std::string groupDigits(std::int64_t value);

std::string top();
// `deferred`: the item list is drawn empty, and the page's script fills it in from
// "/api/listings", which answers listingEntries().
std::string listings(const Catalog& catalog, bool deferred = false);
std::string listingEntries(const Catalog& catalog);
// `priceField`: the name of the price input (a redesigned page may rename it).
std::string editPage(const Item& item, const std::string& priceField = "price");
std::string itemPage(const Item& item);
std::string signin();
std::string notFound();
std::string tooManyRequests();

}  // namespace zelkora::demo::pages
