// Tab discovery: the first tab showing the new-tab page or the marketplace's top page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"

namespace zelkora::app {

struct TabInfo {
    std::string ID;
    std::string URL;
};

// Decodes a target list: a JSON array of objects whose "id" and "url" keys are matched without
// regard to case. null decodes to the empty list; a non-string field is an error.
Result<std::vector<TabInfo>> decodeTargetList(std::string_view body);

// The ID of the first tab whose address is "chrome://newtab/" or `topPage`; empty when none.
std::string chooseTab(const std::vector<TabInfo>& tabs, std::string_view topPage);

// Reads the endpoint's target list and chooses a tab; every failure gives the empty text, silently.
std::string GetNewTabID(const config::Settings& settings);

}  // namespace zelkora::app
