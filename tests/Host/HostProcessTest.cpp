// The host program as a browser runs it: start-up from the command line, the conversation over
// pipes, the end of the conversation and the shutdown, seen from outside the process.
#include "HostProcess.h"
#include "LogTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using hostproc::Frame;
using hostproc::Pipe;
using namespace std::string_literals;

const std::string kVersionAnswer = R"({"function":"GetVersion","errorcode":0,"result":"3.0.0.6"})";
const std::string kGetVersion = R"({"function":"GetVersion","params":[]})";
const std::string kDisconnect("\0\0\0\0", 4);

// A host run with its own log and an English locale; the trace lines end in "<end>".
class HostProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_conf = logtest::WriteDirConf(m_dir, "host.conf",
                                       "[global]\nrotate lock file = $D/zlog.lock\n[formats]\nrecord = \"%V "
                                       "%m<end>%n\"\n[rules]\nqova_category.DEBUG \"$D/host.log\"; record\n");
    }

    hostproc::SpawnOptions Options(std::vector<std::string> args, std::vector<std::pair<int, int>> fds)
    {
        hostproc::SpawnOptions options;
        options.args = std::move(args);
        options.fds = std::move(fds);
        options.env = {"QOVA_LOG_CONF_PATH=" + m_conf, "LANG=C", "PLATFORM_DIALOG_BACKEND=none"};
        options.unsetEnv = {"LC_ALL", "LC_MESSAGES"};
        return options;
    }

    // The host's trace lines, when its log is the test's (a trusted fixed configuration file on
    // the machine would take precedence).
    bool LogIsOurs() const { return !testutil::FileExists("/tmp/VarnellHost.ZEPH.conf"); }
    std::vector<std::string> LogRecords() const
    {
        std::vector<std::string> records;
        const std::string text = testutil::ReadFileOrEmpty(m_dir.File("host.log"));
        size_t from = 0;
        for (size_t end; std::string::npos != (end = text.find("<end>\n", from)); from = end + 6)
            records.push_back(text.substr(from, end - from));
        return records;
    }
    bool Logged(const std::string& part) const
    {
        for (const auto& r : LogRecords()) {
            if (std::string::npos != r.find(part))
                return true;
        }
        return false;
    }

    testutil::ScopedTempDir m_dir;
    std::string m_conf;
};

// Whether a descriptor of the test has something to read (or its writers are gone) right now.
bool Readable(int fd)
{
    pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
}

// strace, when it is installed and may trace here (not in every container).
bool StraceWorks()
{
    static const bool works = 0 == testutil::RunCommand("strace -f -qq -o /dev/null true >/dev/null 2>&1");
    return works;
}

// From an strace log (-f -xx): the descriptors answers were written to (a frame header, then
// {"function"), and the descriptors closed.
void ReadStraceLog(const std::string& log, std::set<int>* answeredTo, std::set<int>* closed)
{
    static const std::regex kAnswer(R"(write\((\d+), "(\\x[0-9a-f]{2}){4}\\x7b\\x22\\x66\\x75\\x6e\\x63)");
    static const std::regex kClose(R"(close\((\d+)\)\s+= 0)");
    std::smatch m;
    for (auto it = log.cbegin(); std::regex_search(it, log.cend(), m, kAnswer); it = m.suffix().first)
        answeredTo->insert(std::stoi(m[1]));
    for (auto it = log.cbegin(); std::regex_search(it, log.cend(), m, kClose); it = m.suffix().first)
        closed->insert(std::stoi(m[1]));
}

// Guards the choice of the conversation's descriptors against a browser's own arguments. Firefox
// starts a host with the manifest's path and the extension's ID, and an ID may begin with digits:
// read as numbers, "2@x.org" sent every answer to stderr, "3@x.org" into the pipe on descriptor 3
// that Firefox watches (it kills the host when that pipe becomes readable), "5@" and "6@" into the
// host's own descriptors. Only two numbers naming descriptors open for reading and for writing are
// a pair; then the argument lines go to standard output, else to standard error before the
// conversation, and the reply pipe carries nothing after the last answer. Only a taken pair is
// closed at the end.
TEST_F(HostProcessTest, OnlyTwoNumbersNamingOpenDescriptorsAreTakenAsTheConversationsPair)
{
    struct Case
    {
        std::vector<std::string> args;
        int readFd;
        int writeFd;
    };
    const std::string manifest = "/home/u/.mozilla/native-messaging-hosts/com.varnell.host.json";
    const Case kCases[] = {
        {{manifest, "2@x.org"}, 0, 1},
        {{manifest, "3@x.org"}, 0, 1},
        {{manifest, "5@x.org"}, 0, 1},
        {{manifest, "6@x.org"}, 0, 1},
        {{manifest, "12345@x.org"}, 0, 1},
        {{manifest, "{8c5a4d1e-0f3b-4c2a-9e7d-1b6f2a3c4d5e}"}, 0, 1},
        {{manifest, "name@x.org"}, 0, 1},
        {{}, 0, 1},
        {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, 0, 1},
        {{"abc", "def"}, 0, 1},
        {{"0", "1"}, 0, 1},
        {{"5", "6"}, 5, 6},
        {{"5", "6", "7"}, 5, 6},
        {{"5", "99"}, 0, 1},   // 99 is not open
        {{"6", "5"}, 0, 1},    // 6 is open for writing only
        {{"05", "+6"}, 0, 1},  // a sign is no digit
    };
    const bool strace = StraceWorks();
    const char* asan = getenv("ASAN_OPTIONS");
    for (const auto& c : kCases) {
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        Pipe std_in, std_out, std_err, watched, in, out;
        hostproc::SpawnOptions options = Options(c.args, {{std_in.ReadEnd(), 0}, {std_out.WriteEnd(), 1},
                                                          {std_err.WriteEnd(), 2}, {watched.WriteEnd(), 3},
                                                          {in.ReadEnd(), 5}, {out.WriteEnd(), 6}});
        std::string program = hostproc::HostPath();
        const std::string straceLog = m_dir.File("strace.log");
        if (strace) {
            // The leak checker cannot work under a tracer.
            options.env.push_back("ASAN_OPTIONS="s + (asan ? asan : "") + ":detect_leaks=0");
            options.args.insert(options.args.begin(), {"-f", "-qq", "-xx", "-s", "16", "-e", "trace=write,close",
                                                       "-o", straceLog, program});
            program = "/usr/bin/strace";
        }
        const pid_t pid = hostproc::Spawn(program, options);
        ASSERT_GT(pid, 0);
        for (Pipe* p : {&std_in, &in})
            p->CloseRead();
        for (Pipe* p : {&std_out, &std_err, &watched, &out})
            p->CloseWrite();
        const bool pair = 5 == c.readFd;
        const int toHost = pair ? in.WriteEnd() : std_in.WriteEnd();
        const int fromHost = pair ? out.ReadEnd() : std_out.ReadEnd();

        std::string answer, rest, err, lines;
        ASSERT_TRUE(hostproc::WriteAll(toHost, Frame(kGetVersion)));
        ASSERT_TRUE(hostproc::ReadFrame(fromHost, &answer, 20000));
        EXPECT_EQ(kVersionAnswer, answer);
        EXPECT_FALSE(Readable(watched.ReadEnd()));
        (pair ? in : std_in).CloseWrite();  // end of input, as a browser gives it
        const int status = hostproc::WaitExit(pid, 20000);
        EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
        ASSERT_TRUE(hostproc::ReadToEnd(fromHost, &rest, 5000));
        EXPECT_EQ("", rest) << "after the last answer";
        ASSERT_TRUE(hostproc::ReadToEnd(std_err.ReadEnd(), &err, 5000));
        if (pair) {
            ASSERT_TRUE(hostproc::ReadToEnd(std_out.ReadEnd(), &lines, 5000));
        }
        EXPECT_EQ(hostproc::ArgvLines(hostproc::HostPath(), c.args), pair ? lines : err);
        std::string written;
        ASSERT_TRUE(hostproc::ReadToEnd(watched.ReadEnd(), &written, 5000));
        EXPECT_EQ("", written) << "descriptor 3";
        if (LogIsOurs()) {
            EXPECT_TRUE(Logged("g_rfd: " + std::to_string(c.readFd) + ", g_wfd: " + std::to_string(c.writeFd)));
        }
        if (strace) {
            std::set<int> answeredTo, closed;
            ReadStraceLog(testutil::ReadFileOrEmpty(straceLog), &answeredTo, &closed);
            EXPECT_EQ(std::set<int>{c.writeFd}, answeredTo);
            for (const int fd : {0, 1, 2, 3, 5, 6})
                EXPECT_EQ(pair && (5 == fd || 6 == fd), closed.count(fd) > 0) << "close(" << fd << ")";
        }
    }
}

TEST_F(HostProcessTest, FirstFrameOfLengthZeroEndsTheConversationBeforeAnyRequest)
{
    Pipe std_in, std_out;
    const pid_t pid = hostproc::Spawn(hostproc::HostPath(),
                                      Options({}, {{std_in.ReadEnd(), 0}, {std_out.WriteEnd(), 1}}));
    ASSERT_GT(pid, 0);
    std_out.CloseWrite();
    // The request behind the end marker must stay unread: the test keeps the read end to see it.
    ASSERT_TRUE(hostproc::WriteAll(std_in.WriteEnd(), kDisconnect + Frame(kGetVersion)));
    std::string out;
    ASSERT_TRUE(hostproc::ReadToEnd(std_out.ReadEnd(), &out));
    const int status = hostproc::WaitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
    EXPECT_EQ("", out);
    std_in.CloseWrite();
    std::string unread;
    ASSERT_TRUE(hostproc::ReadToEnd(std_in.ReadEnd(), &unread));
    EXPECT_EQ(Frame(kGetVersion), unread);
    if (LogIsOurs()) {
        EXPECT_TRUE(Logged("Extension has broken the connection."));
        EXPECT_FALSE(Logged("g_pszRequest"));
        EXPECT_TRUE(Logged("terminate app"));
    }
}

TEST_F(HostProcessTest, RequestsInOneStreamAreAnsweredInOrderEachBeforeTheNextIsRead)
{
    Pipe std_in, std_out;
    const pid_t pid = hostproc::Spawn(hostproc::HostPath(),
                                      Options({}, {{std_in.ReadEnd(), 0}, {std_out.WriteEnd(), 1}}));
    ASSERT_GT(pid, 0);
    std_in.CloseRead();
    std_out.CloseWrite();
    // The third describes the second's code: it runs after the second has finished.
    ASSERT_TRUE(hostproc::WriteAll(std_in.WriteEnd(), Frame(R"({"function":"GetVersion","params":[],"randomId":"1"})") +
                                                          Frame(R"({"function":"Nope","params":[],"randomId":"2"})") +
                                                          Frame(R"({"function":"GetLastErrorDesc","params":[],"randomId":"3"})")));
    std_in.CloseWrite();
    std::string a1, a2, a3, rest;
    ASSERT_TRUE(hostproc::ReadFrame(std_out.ReadEnd(), &a1));
    ASSERT_TRUE(hostproc::ReadFrame(std_out.ReadEnd(), &a2));
    ASSERT_TRUE(hostproc::ReadFrame(std_out.ReadEnd(), &a3));
    ASSERT_TRUE(hostproc::ReadToEnd(std_out.ReadEnd(), &rest));
    const int status = hostproc::WaitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
    EXPECT_EQ(R"({"function":"GetVersion","errorcode":0,"result":"3.0.0.6","randomId":"1"})", a1);
    EXPECT_EQ(R"({"function":"Nope", "errorcode":-2146893779, "result":false, "randomId":"2"})", a2);
    EXPECT_NE(std::string::npos, a3.find(R"("errorcode":0,"result":")")) << a3;
    EXPECT_NE(std::string::npos, a3.find(R"x((0xffffffff)","randomId":"3"})x")) << a3;
    EXPECT_EQ("", rest);
    if (LogIsOurs()) {
        // Read, answer, read, answer: the worker's lines alternate.
        std::string order;
        for (const auto& r : LogRecords()) {
            if (0 == r.find("INFO g_pszRequest: "))
                order += 'R';
            else if (0 == r.find("INFO WriteToNativeMessaging(g_wfd): "))
                order += 'W';
        }
        EXPECT_EQ("RWRWRW", order);
    }
}

// The argument lines, however long, go to standard error: not one byte of them may reach the
// reply pipe, which the browser reads as frames up to the end.
TEST_F(HostProcessTest, ArgumentLinesOfAnyLengthNeverReachTheReplyPipe)
{
    for (const size_t length : {size_t{8 * 1024}, size_t{100 * 1024}}) {  // one argument holds at most 128 KiB
        SCOPED_TRACE(length);
        const std::vector<std::string> args = {"chrome-extension://" + std::string(length, 'a') + "/"};
        Pipe std_in, std_out, std_err;
        const pid_t pid = hostproc::Spawn(hostproc::HostPath(), Options(args, {{std_in.ReadEnd(), 0},
                                                                              {std_out.WriteEnd(), 1},
                                                                              {std_err.WriteEnd(), 2}}));
        ASSERT_GT(pid, 0);
        std_in.CloseRead();
        std_out.CloseWrite();
        std_err.CloseWrite();
        const std::string lines = hostproc::ArgvLines(hostproc::HostPath(), args);
        std::string err, answer, rest;
        ASSERT_TRUE(hostproc::ReadExactly(std_err.ReadEnd(), lines.size(), &err));
        EXPECT_TRUE(lines == err);
        ASSERT_TRUE(hostproc::WriteAll(std_in.WriteEnd(), Frame(kGetVersion)));
        ASSERT_TRUE(hostproc::ReadFrame(std_out.ReadEnd(), &answer));
        EXPECT_EQ(kVersionAnswer, answer);
        std_in.CloseWrite();
        ASSERT_TRUE(hostproc::ReadToEnd(std_out.ReadEnd(), &rest));
        const int status = hostproc::WaitExit(pid);
        EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
        EXPECT_EQ("", rest);
    }
}

// A browser that has gone away leaves a pipe without reader: the write must fail and the host end
// in order, not die of SIGPIPE before its shutdown.
TEST_F(HostProcessTest, ReplyPipeWithoutReaderEndsTheConversationInOrderWithoutSigpipe)
{
    Pipe std_in, std_out;
    const pid_t pid = hostproc::Spawn(hostproc::HostPath(),
                                      Options({}, {{std_in.ReadEnd(), 0}, {std_out.WriteEnd(), 1}}));
    ASSERT_GT(pid, 0);
    std_in.CloseRead();
    std_out.CloseWrite();
    std_out.CloseRead();
    // The input stays open: only the failed writes can end this conversation.
    ASSERT_TRUE(hostproc::WriteAll(std_in.WriteEnd(), Frame(kGetVersion)));
    const int status = hostproc::WaitExit(pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
    if (LogIsOurs()) {
        EXPECT_TRUE(Logged("WriteToNativeMessaging -- write)\t\t--Failed"));
        EXPECT_TRUE(Logged("terminate app"));
    }
}

// An answer longer than a frame may be goes out as the end marker FF FF FF FF alone. Once that
// part reached descriptor 1, sending it there again would put a second marker into the stream.
TEST_F(HostProcessTest, AfterPartOfAnAnswerReachedDescriptorOneNothingIsSentThereAgain)
{
    Pipe std_in, std_out;
    const pid_t pid = hostproc::Spawn(hostproc::HostPath(),
                                      Options({}, {{std_in.ReadEnd(), 0}, {std_out.WriteEnd(), 1}}));
    ASSERT_GT(pid, 0);
    std_in.CloseRead();
    std_out.CloseWrite();
    const std::string longId(1100000, 'r');
    const std::string request = R"({"function":"GetVersion","params":[],"randomId":")" + longId + "\"}";
    // The second request is never answered: the first answer's failure ends the conversation.
    ASSERT_TRUE(hostproc::WriteAll(std_in.WriteEnd(), Frame(request) + Frame(kGetVersion)));
    std::string out;
    ASSERT_TRUE(hostproc::ReadToEnd(std_out.ReadEnd(), &out));
    const int status = hostproc::WaitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
    EXPECT_EQ("\xFF\xFF\xFF\xFF"s, out);
}

// The worker cannot start (its stack cannot be reserved): the alert, and termination without
// reading a byte.
TEST_F(HostProcessTest, FailedWorkerStartShowsTheAlertAndTerminatesWithoutReading)
{
    if ("0\n" != testutil::ReadFileOrEmpty("/proc/sys/vm/overcommit_memory"))
        GTEST_SKIP() << "a huge thread stack is refused only under heuristic overcommit";
    Pipe std_in, std_out, std_err;
    hostproc::SpawnOptions options =
        Options({}, {{std_in.ReadEnd(), 0}, {std_out.WriteEnd(), 1}, {std_err.WriteEnd(), 2}});
    // Threads take the stack limit as their stack size: 1 TiB cannot be mapped.
    options.stackLimit = 1ul << 40;
    const pid_t pid = hostproc::Spawn(hostproc::HostPath(), options);
    ASSERT_GT(pid, 0);
    std_out.CloseWrite();
    std_err.CloseWrite();
    ASSERT_TRUE(hostproc::WriteAll(std_in.WriteEnd(), Frame(kGetVersion)));
    std::string out, err;
    ASSERT_TRUE(hostproc::ReadToEnd(std_err.ReadEnd(), &err));
    ASSERT_TRUE(hostproc::ReadToEnd(std_out.ReadEnd(), &out));
    const int status = hostproc::WaitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
    EXPECT_NE(std::string::npos, err.find("Please reload website.")) << err;
    EXPECT_EQ(0u, err.find(hostproc::ArgvLines(hostproc::HostPath(), {}))) << err;
    EXPECT_EQ("", out);
    std_in.CloseWrite();
    std::string unread;
    ASSERT_TRUE(hostproc::ReadToEnd(std_in.ReadEnd(), &unread));
    EXPECT_EQ(Frame(kGetVersion), unread);
    if (LogIsOurs()) {
        EXPECT_TRUE(Logged("pthread_create)\t\t--Failed"));
    }
}

// Guards the cost of every request: a conversation that opens no window, with the dialogs as a
// browser's host has them (GTK, in a desktop session), never maps the toolkit, whose 70 libraries
// would take most of the host's start-up time.
TEST_F(HostProcessTest, AConversationWithoutAWindowMapsNoToolkit)
{
    Pipe std_in, std_out;
    hostproc::SpawnOptions options = Options({}, {{std_in.ReadEnd(), 0}, {std_out.WriteEnd(), 1}});
    const char* display = getenv("DISPLAY");
    options.env = {"QOVA_LOG_CONF_PATH=" + m_conf, "LANG=C", "DISPLAY="s + (display && *display ? display : ":987")};
    options.unsetEnv.insert(options.unsetEnv.end(), {"PLATFORM_DIALOG_BACKEND", "PLATFORM_DIALOG_SCRIPT"});
    const pid_t pid = hostproc::Spawn(hostproc::HostPath(), options);
    ASSERT_GT(pid, 0);
    std_out.CloseWrite();
    std::string answer;
    ASSERT_TRUE(hostproc::WriteAll(std_in.WriteEnd(), Frame(kGetVersion)));
    ASSERT_TRUE(hostproc::ReadFrame(std_out.ReadEnd(), &answer));
    EXPECT_EQ(kVersionAnswer, answer);
    // The host now waits for the next request: what it has mapped, as the kernel sees it.
    const std::string maps = testutil::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/maps");
    EXPECT_NE(std::string::npos, maps.find("libTamsel64.so")) << maps;
    for (const char* library : {"libgtk-3", "libgdk-3", "libpango", "libcairo", "libatk", "libTamsel64Gtk"})
        EXPECT_EQ(std::string::npos, maps.find(library)) << library;
    ASSERT_TRUE(hostproc::WriteAll(std_in.WriteEnd(), kDisconnect));
    std::string rest;
    ASSERT_TRUE(hostproc::ReadToEnd(std_out.ReadEnd(), &rest));
    const int status = hostproc::WaitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
}

}  // namespace
