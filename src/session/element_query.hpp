// Inside the element steps: what the element query, which every element step runs, hands to the
// step's action (element_query.cpp), and the page-script call that the query and the actions share.
// The element steps themselves are in element_steps.cpp.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "session/session.hpp"
#include "session/steps.hpp"

namespace zelkora::session {

enum class Match { First, All };
enum class Readiness { Ready, Visible };

// What an action gets of a found node: its id and a copy of its record's name and attributes,
// taken while the attempt checked that the record exists.
struct FoundNode {
    std::int64_t nodeId = 0;
    std::string nodeName;
    std::vector<std::pair<std::string, std::string>> attributes;
};

using Nodes = std::vector<FoundNode>;
using Action = std::function<MaybeError(Session&, const Nodes&)>;

boost::json::object nodeParams(std::int64_t nodeId);

// Calls `script` with the node as `this` and `args` as its arguments, and decodes what it returns
// into `holder` (a std::string or a bool).
template <class T>
MaybeError callScript(Session& session, std::int64_t nodeId, std::string_view script,
                      const std::vector<std::string>& args, T& holder);

// The step that runs the element query for `selector`, then `action` once on the nodes found.
Step elementStep(std::string selector, Match match, Readiness readiness, Action action,
                 StopWhen stop = {});

}  // namespace zelkora::session
