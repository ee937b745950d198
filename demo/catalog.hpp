// The demo shop's items: loaded from a data file (or generated), changed by saves from edit pages.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelkora::demo {

// One click on an edit page's save button, as the page reported it.
struct Save {
    std::string value;                 // the price input's text at the time of the click, verbatim
    bool trusted = false;              // event.isTrusted of the click
    boost::json::object events;        // the page's own counts of input events, if it sent them
    std::optional<std::string> title;  // the title field's text, from a form that has one
};

struct Item {
    std::string id;
    std::string name;  // plain text
    std::int64_t price = 0;
    bool isPublic = true;
    // Overrides of what the listings page and the edit page show, used verbatim except that
    // "{price}" becomes the current price as "5,000" and "{digits}" as "5000".
    std::optional<std::string> href;       // the link's href attribute text
    std::optional<std::string> nameHtml;   // the item label's inner HTML
    std::optional<std::string> priceHtml;  // the price element's inner HTML
    std::optional<std::string> editValue;  // the edit form's initial price text
    // As a real shop's pages may: an alert with this text while the edit page loads (a
    // maintenance notice, say); a save refused with this error, the form left filled in and
    // guarded by a "leave this page?" prompt while it holds unsaved input.
    std::optional<std::string> editAlert;
    std::optional<std::string> refuseSave;
    // The edit form as a React component, as many shops build theirs: "react" re-renders every few
    // milliseconds (a live clock, a character count) and so puts back any value that was written
    // by script behind React's back; "react-locked" also ignores what is typed into it.
    // "title-autofocus" is the plain form with a title field that takes the focus (a late
    // autofocus) when the first key arrives in the price field; its save posts the title too.
    std::optional<std::string> editForm;
    std::vector<Save> saves;
    std::vector<std::string> inputs;  // per edit page visit with input, its first event's type
};

class Catalog {
  public:
    // Parses a data file's text: a JSON array of items. `source` names the file in messages.
    static Result<Catalog> parse(std::string_view json, const std::string& source);
    static Result<Catalog> load(const std::string& path);
    // Items "g1".."gN" priced 3000, 3001, ...
    static Catalog generate(std::size_t count);

    const std::vector<Item>& items() const { return items_; }
    // The listings page's entries in order, as indexes into items(); an item may be listed twice.
    const std::vector<std::size_t>& listings() const { return listings_; }

    Item* find(std::string_view id);
    const Item* find(std::string_view id) const;

    // Records a save. The price changes only for a trusted click whose value is a plain
    // non-negative integer (ASCII digits and nothing else).
    void save(Item& item, Save save);

    // The items as the state endpoint reports them.
    boost::json::array toJson() const;

  private:
    std::vector<Item> items_;
    std::vector<std::size_t> listings_;
};

// A plain non-negative integer: one or more ASCII digits and nothing else, within range.
std::optional<std::int64_t> parsePlainPrice(std::string_view text);

// A valid item id: 1 to 64 characters of [A-Za-z0-9_-].
bool validItemId(std::string_view id);

}  // namespace zelkora::demo
