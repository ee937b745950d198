/*
 * Builds the demo shop's catalog from JSON text, from a file or from a generated count, and
 * records saves against its items. Parsing checks each entry in order and stops at the first
 * error, naming the source, the entry's 1-based position and, once it is known, its id. An entry
 * that repeats an earlier id adds a listing only. Each item is stored once in items_, while
 * listings_ holds indexes into items_ in the order the entries appear, so one item can be listed
 * several times.
 */
#include "catalog.hpp"

#include <boost/json/parse.hpp>
#include <fstream>
#include <limits>
#include <sstream>

namespace zelkora::demo {

namespace json = boost::json;

// Builds the value one digit at a time and fails on any character other than an ASCII digit.
// Before each step, value must be at most (INT64_MAX - digit) / 10. E.g. "007" gives 7, while
// "12a" and "" fail, and "9223372036854775808" fails on its last digit.
std::optional<std::int64_t> parsePlainPrice(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The length is checked first. After that each byte must be an ASCII letter, a digit, '_' or '-',
// so any byte of a multi-byte character fails.
bool validItemId(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Reads an optional string field; an error when present with another type.
MaybeError optionalString(const json::object& o, std::string_view key,
                          std::optional<std::string>& out, const std::string& where) {
    // A missing key leaves `out` untouched, and a present string overwrites it.
    const json::value* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) return Error(where + ": \"" + std::string(key) + "\" must be a string");
    out = std::string(v->get_string());
    return std::nullopt;
}

// Rejects any key outside the known list before reading fields, so a misspelled field is an error
// rather than being ignored. "id" is in the list but is read by the caller.
Result<Item> parseItem(const json::object& o, const std::string& where) {
    static constexpr std::string_view known[] = {
        "id",        "name",      "price",     "public",     "href",    "nameHtml",
        "priceHtml", "editValue", "editAlert", "refuseSave", "editForm"};
    for (const auto& field : o) {
        bool isKnown = false;
        for (auto k : known) isKnown = isKnown || field.key() == k;
        if (!isKnown) return Error(where + ": unknown field \"" + std::string(field.key()) + "\"");
    }

    Item item;
    const json::value* name = o.if_contains("name");
    if (!name || !name->is_string()) return Error(where + ": \"name\" must be a string");
    item.name = std::string(name->get_string());

    const json::value* price = o.if_contains("price");
    // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that,
    // so both kinds are accepted up to INT64_MAX. Negatives and non-integers such as 5000.0 fall
    // through to the error.
    if (price && price->is_int64() && price->get_int64() >= 0) {
        item.price = price->get_int64();
    } else if (price && price->is_uint64() &&
               price->get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        item.price = std::int64_t(price->get_uint64());
    } else {
        return Error(where + ": \"price\" must be a non-negative integer");
    }

    if (const json::value* pub = o.if_contains("public")) {
        if (!pub->is_bool()) return Error(where + ": \"public\" must be true or false");
        item.isPublic = pub->get_bool();
    }
    if (auto e = optionalString(o, "href", item.href, where)) return *e;
    if (auto e = optionalString(o, "nameHtml", item.nameHtml, where)) return *e;
    if (auto e = optionalString(o, "priceHtml", item.priceHtml, where)) return *e;
    if (auto e = optionalString(o, "editValue", item.editValue, where)) return *e;
    if (auto e = optionalString(o, "editAlert", item.editAlert, where)) return *e;
    if (auto e = optionalString(o, "refuseSave", item.refuseSave, where)) return *e;
    if (auto e = optionalString(o, "editForm", item.editForm, where)) return *e;
    // editForm is checked against its three allowed values only after it has been read as a
    // string.
    if (item.editForm && *item.editForm != "react" && *item.editForm != "react-locked" &&
        *item.editForm != "title-autofocus")
        return Error(where +
                     ": \"editForm\" must be \"react\", \"react-locked\" or \"title-autofocus\"");
    return item;
}

}  // namespace

Result<Catalog> Catalog::parse(std::string_view text, const std::string& source) {
    json::error_code ec;
    json::value root = json::parse(text, ec);
    if (ec) return Error(source + ": not valid JSON: " + ec.message());
    if (!root.is_array()) return Error(source + ": the data must be a JSON array of items");

    Catalog catalog;
    // Counts every entry, repeats included, so messages give the entry's position in the file.
    std::size_t number = 0;
    for (const json::value& entry : root.get_array()) {
        ++number;
        std::string where = source + ": entry " + std::to_string(number);
        if (!entry.is_object()) return Error(where + ": not a JSON object");
        const json::object& o = entry.get_object();
        const json::value* id = o.if_contains("id");
        if (!id || !id->is_string() || !validItemId(id->get_string()))
            return Error(where + ": \"id\" must be 1 to 64 characters of A-Z a-z 0-9 _ -");
        const std::string idText(id->get_string());
        where += " (\"" + idText + "\")";

        // An entry repeating an earlier id lists that item once more.
        if (catalog.find(idText)) {
            // A repeat must hold nothing but "id", so it cannot carry fields that differ from the
            // item already defined.
            if (o.size() != 1)
                return Error(where +
                             ": the id is already used; an entry listing an item again holds "
                             "only \"id\"");
            // Ids in items_ are unique, since an item is added only when find fails, so this loop
            // adds exactly one index.
            for (std::size_t i = 0; i < catalog.items_.size(); ++i)
                if (catalog.items_[i].id == idText) catalog.listings_.push_back(i);
            continue;
        }

        auto item = parseItem(o, where);
        if (!item) return item.error();
        item->id = idText;
        catalog.items_.push_back(std::move(*item));
        catalog.listings_.push_back(catalog.items_.size() - 1);
    }
    return catalog;
}

Result<Catalog> Catalog::load(const std::string& path) {
    // Binary mode passes the bytes to the JSON parser unchanged. The path also serves as the
    // source name in parse errors.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(path + ": cannot open the data file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return Error(path + ": cannot read the data file");
    return parse(text.str(), path);
}

// E.g. count 3 gives g1 at 3000, g2 at 3001 and g3 at 3002, each listed once in order. Count 0
// gives an empty catalog.
Catalog Catalog::generate(std::size_t count) {
    Catalog catalog;
    catalog.items_.reserve(count);
    catalog.listings_.reserve(count);
    for (std::size_t i = 1; i <= count; ++i) {
        Item item;
        item.id = "g" + std::to_string(i);
        item.name = "生成された商品 " + std::to_string(i);
        item.price = 3000 + std::int64_t(i - 1);
        catalog.items_.push_back(std::move(item));
        catalog.listings_.push_back(i - 1);
    }
    return catalog;
}

// A linear scan that returns the first item with this id. The pointer stays valid only until
// items_ grows.
Item* Catalog::find(std::string_view id) {
    for (auto& item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

const Item* Catalog::find(std::string_view id) const {
    // Reuses the non-const overload; nothing is modified through the cast.
    return const_cast<Catalog*>(this)->find(id);
}

// Every save is recorded, trusted or not. An untrusted click, or a value such as "5,000" or "
// 500", leaves the price as it was.
void Catalog::save(Item& item, Save save) {
    if (save.trusted) {
        if (auto price = parsePlainPrice(save.value)) item.price = *price;
    }
    item.saves.push_back(std::move(save));
}

json::array Catalog::toJson() const {
    json::array out;
    out.reserve(items_.size());
    for (const auto& item : items_) {
        json::array saves;
        for (const auto& s : item.saves) {
            json::object o{{"value", s.value}, {"trusted", s.trusted}};
            // The event counts and the title appear only when present, so a save from the React
            // form yields just value and trusted.
            if (!s.events.empty()) o["events"] = s.events;
            if (s.title) o["title"] = *s.title;
            saves.push_back(std::move(o));
        }
        out.push_back(
            json::object{{"id", item.id},
                         {"name", item.name},
                         {"price", item.price},
                         {"public", item.isPublic},
                         {"saves", std::move(saves)},
                         {"inputs", json::array(item.inputs.begin(), item.inputs.end())}});
    }
    return out;
}

}  // namespace zelkora::demo
