#include "common/console.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/run_log.hpp"

namespace zelkora {
namespace {

// An item name as a page could make it: it would set the window title and clear the screen.
const std::string kName = "coat\x1b]0;pwned\x07\x1b[2J";
const std::string kLine = "商品 m1：商品名「" + kName + "」 現在価格（Before）=5000円\n";
const std::string kShown =
    "商品 m1：商品名「coat\\x1b]0;pwned\\a\\x1b[2J」 現在価格（Before）=5000円\n";

// A pseudo-terminal in raw mode (the line discipline changes no byte): what the program writes on
// the terminal's side arrives unchanged at the other.
class PseudoTerminal {
  public:
    PseudoTerminal() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        const int fd = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (fd < 0) return;
        termios mode{};
        ::tcgetattr(fd, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(fd, TCSANOW, &mode);
        terminal_ = ::fdopen(fd, "w");
    }
    ~PseudoTerminal() {
        if (terminal_) std::fclose(terminal_);
        if (master_ >= 0) ::close(master_);
    }
    std::FILE* terminal() const { return terminal_; }

    // What reached the screen's side: `want` bytes, or what came in 5 s.
    std::string screen(std::size_t want) const {
        std::string out;
        char buf[4096];
        while (out.size() < want) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int master_ = -1;
    std::FILE* terminal_ = nullptr;
};

TEST(Console, PageTextIsEscapedOnATerminalAndUnchangedInAPipe) {
    PseudoTerminal pty;
    ASSERT_NE(pty.terminal(), nullptr);
    EXPECT_TRUE(console::isTerminal(pty.terminal()));
    console::write(pty.terminal(), kLine);
    EXPECT_EQ(pty.screen(kShown.size()), kShown);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* pipe = ::fdopen(fds[1], "w");
    ASSERT_NE(pipe, nullptr);
    EXPECT_FALSE(console::isTerminal(pipe));
    console::write(pipe, kLine);
    std::fclose(pipe);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(got, kLine);
}

// The run log on standard error shows the escaped line while standard error is a terminal; the
// price log file it is pointed at gets the page's bytes.
TEST(Console, RunLogEscapesOnTheTerminalButNotInItsFile) {
    PseudoTerminal pty;
    ASSERT_NE(pty.terminal(), nullptr);
    std::fflush(stderr);
    const int savedStderr = ::dup(STDERR_FILENO);
    ASSERT_GE(savedStderr, 0);
    ::dup2(::fileno(pty.terminal()), STDERR_FILENO);
    runlog::print(kLine);
    std::fflush(stderr);
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    const std::string screen = pty.screen(20 + kShown.size());
    ASSERT_EQ(screen.size(), 20 + kShown.size()) << screen;
    EXPECT_EQ(screen.substr(20), kShown);  // after "YYYY/MM/DD hh:mm:ss "

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        runlog::Redirect to(file);
        runlog::print(kLine);
    }
    std::rewind(file);
    std::string inFile(4096, '\0');
    inFile.resize(std::fread(inFile.data(), 1, inFile.size(), file));
    std::fclose(file);
    ASSERT_EQ(inFile.size(), 20 + kLine.size());
    EXPECT_EQ(inFile.substr(20), kLine);
}

}  // namespace
}  // namespace zelkora
