/*
 * Fetches the browser's "/json" target list over HTTP, decodes it into TabInfo entries, and picks
 * the first tab showing the new-tab page or the top page. decodeTargetList keeps only the "id" and
 * "url" keys of each entry. chooseTab looks only at the URL, and GetNewTabID chains the two steps,
 * turning every failure into an empty ID.
 */
#include "app/tabs.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

#include "session/http_get.hpp"

namespace zelkora::app {

namespace json = boost::json;

namespace {

// std::equal with both ranges also compares the lengths, so "ID" matches "id" but "ids" does not.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// A field's value: null leaves it empty, a string fills it, anything else is an error.
MaybeError readField(const json::value& v, std::string_view key, std::string& field) {
    // A null value leaves the field as it was, which is empty for a fresh TabInfo.
    if (v.is_null()) return std::nullopt;
    if (!v.is_string())
        return Error("target list: field \"" + std::string(key) + "\" is not a string");
    field = std::string(v.get_string());
    return std::nullopt;
}

}  // namespace

Result<std::vector<TabInfo>> decodeTargetList(std::string_view body) {
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    if (ec) return Error("target list: " + ec.message());
    std::vector<TabInfo> tabs;
    // A body of plain JSON null is an empty list, not an error.
    if (doc.is_null()) return tabs;
    if (!doc.is_array()) return Error("target list: not a JSON array");
    for (const json::value& entry : doc.get_array()) {
        TabInfo tab;
        // A null entry still adds an empty TabInfo, so the entries keep their positions.
        if (entry.is_null()) {
            tabs.push_back(tab);
            continue;
        }
        if (!entry.is_object()) return Error("target list: an entry is not a JSON object");
        // Keys other than "id" and "url" are skipped.
        for (const auto& [key, value] : entry.get_object()) {
            MaybeError err;
            if (equalsIgnoringCase(key, "id"))
                err = readField(value, key, tab.ID);
            else if (equalsIgnoringCase(key, "url"))
                err = readField(value, key, tab.URL);
            // The first bad field rejects the whole list.
            if (err) return *err;
        }
        tabs.push_back(std::move(tab));
    }
    return tabs;
}

std::string chooseTab(const std::vector<TabInfo>& tabs, std::string_view topPage) {
    for (const TabInfo& tab : tabs)
        if (tab.URL == "chrome://newtab/" || tab.URL == topPage) return tab.ID;
    return {};
}

std::string GetNewTabID(const config::Settings& settings) {
    // The request gets a bound of its own so a silent endpoint cannot hang the run.
    auto reply = session::httpGet("localhost", std::to_string(settings.debugPort), "/json",
                                  std::chrono::seconds(10));
    // A failed request, including one that runs past the ten-second bound, gives the empty ID just
    // as an empty or unmatched list does.
    if (!reply) return {};
    auto tabs = decodeTargetList(reply->body);
    if (!tabs) return {};
    return chooseTab(*tabs, settings.topPageURL());
}

}  // namespace zelkora::app
