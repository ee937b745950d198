// The step list runner, value decoding, and the steps that evaluate on the page or pause.
#include "session/steps.hpp"

#include <boost/json.hpp>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>

#include "common/text.hpp"
#include "session/connection.hpp"

namespace zelkora::session {

namespace json = boost::json;

// Opens first, so a failed opening runs no step at all, and an empty list only opens. No step
// after the first failing one is run.
MaybeError run(Session& session, const std::vector<Step>& steps) {
    if (auto err = session.open()) return err;
    for (const auto& step : steps)
        if (auto err = step(session)) return err;
    return {};
}

// ---- Value decoding ----

namespace {

// Gives the word that wrongKind's message uses for a kind. The three number kinds all read
// "number", and the last return is reached only for a kind that the switch does not list.
const char* kindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "number";
        case json::kind::string:
            return "string";
        case json::kind::array:
            return "array";
        case json::kind::object:
            return "object";
    }
    return "value";
}

// Builds the message from the value's kind and the value as JSON. For example, the double 4.5 into
// an integer gives "cannot decode JSON number 4.5 into an integer", and a string is shown quoted,
// as serialize writes it. A double goes through to_chars for its shortest form, and falls back to
// serialize only when the 32-byte buffer is too small.
Error wrongKind(const json::value& v, const char* into) {
    std::string shown;
    if (v.is_double()) {  // shortest form, "4.5" rather than "4.5E0"
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
        shown = ec == std::errc() ? std::string(buf, end) : json::serialize(v);
    } else {
        shown = json::serialize(v);
    }
    return Error("cannot decode JSON " + std::string(kindName(v)) + " " + shown + " into " + into);
}

// The remote object's value; none (with the error to give) when it carries none.
Result<const json::value*> valueOf(const json::object& remoteObject) {
    // A value that is present and not null comes back as a pointer into remoteObject, so it lives
    // only as long as that object does. A missing or null value is an error, and it is called
    // undefined only when "type" is the string "undefined".
    const json::value* v = remoteObject.if_contains("value");
    if (v && !v->is_null()) return v;
    const json::value* type = remoteObject.if_contains("type");
    if (type && type->is_string() && type->get_string() == "undefined")
        return Error("encountered an undefined value");
    return Error("encountered a null value");
}

}  // namespace

// An int64 is taken as it is. A uint64 is taken only up to the int64 maximum, so
// 9223372036854775808 fails with the overflow error. A number held as a double, even a whole one,
// is refused as the wrong kind. In all three overloads, holder is written only on success.
MaybeError decodeValue(const json::object& remoteObject, std::int64_t& holder) {
    auto v = valueOf(remoteObject);
    if (!v) return v.error();
    const json::value& value = **v;
    if (value.is_int64()) {
        holder = value.get_int64();
    } else if (value.is_uint64()) {
        if (value.get_uint64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Error("JSON number " + json::serialize(value) + " overflows a 64-bit integer");
        holder = static_cast<std::int64_t>(value.get_uint64());
    } else {
        return wrongKind(value, "an integer");
    }
    return {};
}

MaybeError decodeValue(const json::object& remoteObject, bool& holder) {
    auto v = valueOf(remoteObject);
    if (!v) return v.error();
    if (!(*v)->is_bool()) return wrongKind(**v, "a boolean");
    holder = (*v)->get_bool();
    return {};
}

MaybeError decodeValue(const json::object& remoteObject, std::string& holder) {
    auto v = valueOf(remoteObject);
    if (!v) return v.error();
    if (!(*v)->is_string()) return wrongKind(**v, "a string");
    holder = (*v)->get_string();
    return {};
}

Error exceptionError(const json::object& details) {
    auto integer = [&](std::string_view key) -> std::int64_t {
        const json::value* v = details.if_contains(key);
        return v && v->is_int64() ? v->get_int64() : 0;
    };
    std::string text;
    if (const json::value* t = details.if_contains("text"); t && t->is_string())
        text = t->get_string();
    std::string message = "exception " + text::quote(text) + " (" +
                          std::to_string(integer("lineNumber")) + ":" +
                          std::to_string(integer("columnNumber")) + ")";
    if (const json::value* ex = details.if_contains("exception"); ex && ex->is_object()) {
        std::string description;
        if (const json::value* d = ex->get_object().if_contains("description"); d && d->is_string())
            description = d->get_string();
        message += ": " + description;
    }
    return Error(message);
}

// ---- Evaluation ----

namespace {

template <class T>
MaybeError evaluateInto(Session& session, const std::string& expression, T& holder, bool console) {
    // returnByValue makes the reply carry the value itself, which decodeValue needs. The console
    // form puts the result in the "console" object group and lets the expression use the console's
    // command-line helpers.
    json::object params{{"expression", expression}, {"returnByValue", true}};
    if (console) {
        params["objectGroup"] = "console";
        params["includeCommandLineAPI"] = true;
    }
    auto reply = session.execute("Runtime.evaluate", std::move(params));
    if (!reply) return reply.error();
    // A thrown expression is reported from exceptionDetails before result is looked at.
    if (const json::value* ex = reply->if_contains("exceptionDetails"); ex && ex->is_object())
        return exceptionError(ex->get_object());
    const json::value* result = reply->if_contains("result");
    if (!result || !result->is_object()) return Error("Runtime.evaluate gave no result");
    return decodeValue(result->get_object(), holder);
}

template <class T>
Step evaluateStep(std::string expression, T& holder, bool console) {
    // The holder is captured by reference, so it must outlive every run of the step. It is written
    // again at each run that decodes.
    return [expression = std::move(expression), &holder, console](Session& session) {
        return evaluateInto(session, expression, holder, console);
    };
}

}  // namespace

Step evaluate(std::string expression, std::int64_t& holder) {
    return evaluateStep(std::move(expression), holder, false);
}
Step evaluate(std::string expression, bool& holder) {
    return evaluateStep(std::move(expression), holder, false);
}
Step evaluate(std::string expression, std::string& holder) {
    return evaluateStep(std::move(expression), holder, false);
}
Step consoleEvaluate(std::string expression, std::int64_t& holder) {
    return evaluateStep(std::move(expression), holder, true);
}
Step consoleEvaluate(std::string expression, bool& holder) {
    return evaluateStep(std::move(expression), holder, true);
}
Step consoleEvaluate(std::string expression, std::string& holder) {
    return evaluateStep(std::move(expression), holder, true);
}

Step readLocation(std::string& holder) {
    return consoleEvaluate("document.location.toString()", holder);
}

Step readTitle(std::string& holder) {
    return consoleEvaluate("document.title", holder);
}

// The deadline is taken when the step runs, not when it is built.
Step pause(std::chrono::milliseconds duration) {
    return [duration](Session& session) { return session.sleepUntil(Clock::now() + duration); };
}

}  // namespace zelkora::session
