// The page state's node records: the decoding of the fields of the browser's node and event
// messages, and the records' tree, built from the nodes that the browser reports and changed as
// its events tell.
#include "session/page_records.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "common/text.hpp"

namespace zelkora::session::records {

namespace json = boost::json;

const json::value* field(const json::object& o, std::string_view key) {
    return o.if_contains(key);
}

std::string str(const json::object& o, std::string_view key, bool required) {
    const json::value* v = field(o, key);
    if (!v || v->is_null()) {
        if (required) throw DecodeError{"missing field " + text::quote(key)};
        return {};
    }
    if (!v->is_string()) throw DecodeError{"field " + text::quote(key) + " is not a string"};
    return std::string(v->get_string());
}

std::int64_t integer(const json::object& o, std::string_view key) {
    const json::value* v = field(o, key);
    if (!v) throw DecodeError{"missing field " + text::quote(key)};
    if (v->is_int64()) return v->get_int64();
    throw DecodeError{"field " + text::quote(key) + " is not an integer"};
}

const json::object& obj(const json::object& o, std::string_view key) {
    const json::value* v = field(o, key);
    if (!v) throw DecodeError{"missing field " + text::quote(key)};
    if (!v->is_object()) throw DecodeError{"field " + text::quote(key) + " is not an object"};
    return v->get_object();
}

// Adds the records of `node` and everything below it, without recursion.
void addSubtree(Nodes& nodes, const json::object& node, std::int64_t parentId) {
    std::vector<std::pair<const json::object*, std::int64_t>> todo{{&node, parentId}};
    while (!todo.empty()) {
        auto [n, parent] = todo.back();
        todo.pop_back();
        NodeRecord r;
        r.nodeId = integer(*n, "nodeId");
        r.nodeName = str(*n, "nodeName");
        r.parentId = parent;
        if (const json::value* attrs = field(*n, "attributes")) {
            if (!attrs->is_array()) throw DecodeError{"field \"attributes\" is not an array"};
            const auto& a = attrs->get_array();
            for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
                if (!a[i].is_string() || !a[i + 1].is_string())
                    throw DecodeError{"an attribute is not a string"};
                r.attributes.emplace_back(a[i].get_string(), a[i + 1].get_string());
            }
        }
        auto collect = [&](std::string_view key, std::vector<std::int64_t>& into) {
            const json::value* v = field(*n, key);
            if (!v) return;
            auto push = [&](const json::value& c) {
                if (!c.is_object())
                    throw DecodeError{"field " + text::quote(key) + " holds a non-object"};
                into.push_back(integer(c.get_object(), "nodeId"));
                todo.emplace_back(&c.get_object(), r.nodeId);
            };
            if (v->is_array()) {
                for (const auto& c : v->get_array()) push(c);
            } else {
                push(*v);
            }
        };
        collect("children", r.children);
        collect("shadowRoots", r.others);
        collect("pseudoElements", r.others);
        collect("contentDocument", r.others);
        collect("templateContent", r.others);
        collect("importedDocument", r.others);
        nodes[r.nodeId] = std::move(r);
    }
}

// Removes the record of `nodeId` and of everything below it.
void removeSubtree(Nodes& nodes, std::int64_t nodeId) {
    std::vector<std::int64_t> todo{nodeId};
    while (!todo.empty()) {
        const std::int64_t id = todo.back();
        todo.pop_back();
        auto it = nodes.find(id);
        if (it == nodes.end()) continue;
        todo.insert(todo.end(), it->second.children.begin(), it->second.children.end());
        todo.insert(todo.end(), it->second.others.begin(), it->second.others.end());
        nodes.erase(it);
    }
}

// Whether `nodeId` is `ancestor` or lies below it, by the records' parent links.
bool within(const Nodes& nodes, std::int64_t nodeId, std::int64_t ancestor) {
    for (std::size_t steps = 0; nodeId != 0 && steps < nodes.size() + 1; ++steps) {
        if (nodeId == ancestor) return true;
        auto it = nodes.find(nodeId);
        if (it == nodes.end()) return false;
        nodeId = it->second.parentId;
    }
    return false;
}

// The node that a DOM event changes (or whose children it changes); 0 for the others.
std::int64_t touchedNode(std::string_view method, const json::object& params) {
    const char* key = nullptr;
    // DOM.setChildNodes is no change of the page: it tells nodes that a command asked for.
    if (method == "DOM.pseudoElementAdded" || method == "DOM.pseudoElementRemoved")
        key = "parentId";
    else if (method == "DOM.childNodeInserted" || method == "DOM.childNodeRemoved")
        key = "parentNodeId";
    else if (method == "DOM.shadowRootPushed" || method == "DOM.shadowRootPopped")
        key = "hostId";
    else if (method == "DOM.attributeModified" || method == "DOM.attributeRemoved" ||
             method == "DOM.characterDataModified" || method == "DOM.childNodeCountUpdated" ||
             method == "DOM.inlineStyleInvalidated")
        key = "nodeId";
    if (!key) return 0;
    const json::value* v = params.if_contains(key);
    if (v && v->is_int64()) return v->get_int64();
    // inlineStyleInvalidated names its nodes in a list.
    if (const json::value* ids = params.if_contains("nodeIds"); ids && ids->is_array())
        for (const auto& id : ids->get_array())
            if (id.is_int64()) return id.get_int64();
    return 0;
}

void eraseId(std::vector<std::int64_t>& ids, std::int64_t id) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

}  // namespace zelkora::session::records
