// Inside the page state: the decoding of the fields of the browser's node and event messages, and
// the node records' tree (page_records.cpp), for the page state's writer (page_state.cpp).
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "session/page_state.hpp"

namespace zelkora::session::records {

// Decoding a field of the wrong kind; caught by the page state's writer and turned into an Error.
struct DecodeError {
    std::string text;
};

// The field under `key`, null when there is none.
const boost::json::value* field(const boost::json::object& o, std::string_view key);
// A text field; a missing or null one is "" unless `required`. The others throw DecodeError when
// the field is missing or of another kind.
std::string str(const boost::json::object& o, std::string_view key, bool required = true);
std::int64_t integer(const boost::json::object& o, std::string_view key);
const boost::json::object& obj(const boost::json::object& o, std::string_view key);

using Nodes = std::unordered_map<std::int64_t, NodeRecord>;

// Adds the records of `node` and everything below it, without recursion.
void addSubtree(Nodes& nodes, const boost::json::object& node, std::int64_t parentId);
// Removes the record of `nodeId` and of everything below it.
void removeSubtree(Nodes& nodes, std::int64_t nodeId);
// Whether `nodeId` is `ancestor` or lies below it, by the records' parent links.
bool within(const Nodes& nodes, std::int64_t nodeId, std::int64_t ancestor);
// The node that a DOM event changes (or whose children it changes); 0 for the others.
std::int64_t touchedNode(std::string_view method, const boost::json::object& params);
void eraseId(std::vector<std::int64_t>& ids, std::int64_t id);

}  // namespace zelkora::session::records
