// zelkora-demo-market: a local imitation of the marketplace's pages for demonstrations and
// end-to-end tests. Prints "listening on <port>" once it accepts connections, then serves until
// SIGTERM or SIGINT.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "server.hpp"
#include "site.hpp"

namespace {

using zelkora::Error;
using zelkora::Result;

// Printed after every argument error and for --help. Only the less obvious options get an
// explanation.
constexpr std::string_view usage =
    "usage: zelkora-demo-market [--port N] [--bind ADDRESS] [--data FILE] [--generate N]\n"
    "                           [--signed-out] [--signin-host HOST] [--fixtures DIR]\n"
    "                           [--sign-out-after-saves N] [--busy-after-edit-pages N]\n"
    "                           [--price-field NAME] [--list-delay SECONDS]\n"
    "                           [--list-parts N] [--load-on-scroll]\n"
    "                           [--long-poll] [--ping MS] [--clock MS]\n"
    "\n"
    "  --list-delay SECONDS  the listings page is drawn with an empty item list that its script\n"
    "                        fills in from a request answered that much later\n"
    "  --list-parts N        the list comes in N parts, each asked for once the one before is\n"
    "                        drawn (and answered --list-delay later)\n"
    "  --load-on-scroll      an endless list: the parts after the first are asked for only once\n"
    "                        a marker below the list is scrolled into view; entries 150 px tall\n"
    "  --long-poll           every page holds a request open for as long as it is open\n"
    "  --ping MS             every page makes a request every MS milliseconds\n"
    "  --clock MS            every page's header shows a clock that changes every MS ms\n";

struct Options {
    // Stays 0 unless --port is given. main prints server.port() rather than this value.
    std::uint16_t port = 0;
    std::string bind = "127.0.0.1";
    zelkora::demo::SiteOptions site;
    bool help = false;
};

// Succeeds only when from_chars consumed the whole text. "12" passes; "12x", "" and " 12" fail. A
// value out of range for T, such as 70000 for a uint16_t, also fails, and so does "-5" for an
// unsigned type.
template <class T>
bool parseNumber(std::string_view text, T& out) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// Walks the arguments once. A repeated option overwrites the earlier value, and the first bad
// argument ends parsing with its error. --help only sets a flag, so the arguments after it are
// still checked.
Result<Options> parseArgs(const std::vector<std::string>& args) {
    Options options;
    // The default data file path comes from a macro defined at build time; --data replaces it.
    options.site.dataFile = ZELKORA_DEMO_DATA;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Only arguments that start with "--" are split at their first '='. So "--port=8080"
        // becomes the name "--port" with the value "8080", while "-h=x" stays whole and is
        // rejected as unknown.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Uses the inline value when there is one. Otherwise it consumes the next argument by
        // advancing i, so the loop skips that argument.
        auto value = [&]() -> Result<std::string> {
            if (inlineValue) return *inlineValue;
            if (i + 1 >= args.size()) return Error(name + " needs a value");
            return args[++i];
        };
        // A boolean flag rejects an inline value such as "--long-poll=1".
        auto flag = [&]() -> zelkora::MaybeError {
            if (inlineValue) return Error(name + " takes no value");
            return std::nullopt;
        };

        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--signed-out") {
            if (auto e = flag()) return *e;
            options.site.signedOut = true;
        } else if (name == "--load-on-scroll" || name == "--long-poll") {
            if (auto e = flag()) return *e;
            (name == "--long-poll" ? options.site.longPoll : options.site.loadOnScroll) = true;
        } else if (name == "--port" || name == "--bind" || name == "--data" ||
                   name == "--generate" || name == "--signin-host" || name == "--fixtures" ||
                   name == "--sign-out-after-saves" || name == "--busy-after-edit-pages" ||
                   name == "--price-field" || name == "--list-delay" || name == "--list-parts" ||
                   name == "--ping" || name == "--clock") {
            auto v = value();
            if (!v) return v.error();
            if (name == "--port") {
                if (!parseNumber(*v, options.port))
                    return Error("--port: not a port number: " + *v);
            } else if (name == "--bind") {
                options.bind = *v;
            } else if (name == "--data") {
                options.site.dataFile = *v;
            } else if (name == "--generate") {
                std::size_t count = 0;
                // Accepts 0 to 1000000; 0 is a valid count.
                if (!parseNumber(*v, count) || count > 1'000'000)
                    return Error("--generate: not a count from 0 to 1000000: " + *v);
                options.site.generate = count;
            } else if (name == "--sign-out-after-saves" || name == "--busy-after-edit-pages") {
                std::size_t count = 0;
                // Any count that fits in size_t is accepted here, zero included.
                if (!parseNumber(*v, count)) return Error(name + ": not a count: " + *v);
                (name == "--sign-out-after-saves" ? options.site.signOutAfterSaves
                                                  : options.site.busyAfterEditPages) = count;
            } else if (name == "--list-parts") {
                std::size_t parts = 0;
                // Must be at least 1, because the listings page splits the list into this many
                // parts.
                if (!parseNumber(*v, parts) || parts < 1 || parts > 10'000)
                    return Error("--list-parts: not a count from 1 to 10000: " + *v);
                options.site.listParts = parts;
            } else if (name == "--ping" || name == "--clock") {
                unsigned ms = 0;
                // Whole milliseconds only, from 10 up to 3600000, which is one hour.
                if (!parseNumber(*v, ms) || ms < 10 || ms > 3'600'000)
                    return Error(name + ": not a number of milliseconds from 10 to 3600000: " + *v);
                (name == "--ping" ? options.site.pingEvery : options.site.clockEvery) =
                    std::chrono::milliseconds(ms);
            } else if (name == "--list-delay") {
                double seconds = 0;
                if (!parseNumber(*v, seconds) || seconds < 0 || seconds > 3600)
                    return Error("--list-delay: not a number of seconds from 0 to 3600: " + *v);
                // Fractional seconds are rounded to the nearest millisecond: 1.5 becomes 1500 ms
                // and 0.0004 becomes 0.
                options.site.listDelay = std::chrono::milliseconds(std::lround(seconds * 1000));
            } else if (name == "--price-field") {
                if (v->empty()) return Error("--price-field: empty name");
                options.site.priceField = *v;
            } else if (name == "--signin-host") {
                if (v->empty()) return Error("--signin-host: empty host name");
                options.site.signinHost = *v;
            } else {
                // The only option left in the list is --fixtures. Its directory must exist at the
                // time the arguments are parsed.
                std::error_code ec;
                if (!std::filesystem::is_directory(*v, ec))
                    return Error("--fixtures: not a directory: " + *v);
                options.site.fixturesDir = *v;
            }
        } else {
            // Reports the argument as given, including any "=value" part.
            return Error("unknown argument: " + args[i]);
        }
    }
    return options;
}

}  // namespace

// Exits with 2 for bad arguments or a failed start, 1 when the event loop throws, and 0 after
// --help or a signal.
int main(int argc, char** argv) {
    auto options = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::cerr << "zelkora-demo-market: " << options.error().message() << "\n" << usage;
        return 2;
    }
    if (options->help) {
        std::cout << usage;
        return 0;
    }

    zelkora::demo::Site site(options->site);
    // Any error from site.reset() ends the program before it listens.
    if (auto e = site.reset()) {
        std::cerr << "zelkora-demo-market: " << e->message() << "\n";
        return 2;
    }

    boost::asio::io_context io;
    zelkora::demo::Server server(io, site);
    if (auto e = server.listen(options->bind, options->port)) {
        std::cerr << "zelkora-demo-market: " << e->message() << "\n";
        return 2;
    }
    // The site is told the port the server reports, after listen has succeeded.
    site.setPort(server.port());

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // On SIGINT or SIGTERM the server is stopped and the loop halted, so io.run() returns and main
    // exits with 0.
    signals.async_wait([&](const boost::system::error_code&, int) {
        server.stop();
        io.stop();
    });
    // With SIGPIPE ignored, writing to a peer that has gone away returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    server.run();
    // std::endl flushes the stream, so a process reading the pipe sees the line at once instead of
    // waiting for buffered output.
    std::cout << "listening on " << server.port() << std::endl;
    try {
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "zelkora-demo-market: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
