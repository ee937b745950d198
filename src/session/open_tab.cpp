// A tab opened for the person at the browser and left to them: no session is attached to it.
#include <boost/json.hpp>

#include "session/session_impl.hpp"

namespace zelkora::session {

Result<std::string> openTab(const Options& options, const std::string& url) {
    auto conn = Connection::open(options, nullptr);
    if (!conn) return conn.error();
    auto reply = (*conn)->call("Target.createTarget", boost::json::object{{"url", url}}, "",
                               options.commandTimeout);
    (*conn)->stop();
    if (!reply) return reply.error();
    std::string id(stringField(*reply, "targetId"));
    if (id.empty()) return Error("Target.createTarget gave no target ID");
    return id;
}

}  // namespace zelkora::session
