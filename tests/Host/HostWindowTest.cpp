// The certificate window of a real host on the display, answered with real input (xdotool), and
// seen from the X server: once the page has its answer, no window of the host may stay on screen,
// although the host goes on living for the page's next request. Keys and clicks go to whichever
// window has the focus, so these tests run alone on their display.
#include "HostProcess.h"
#include "P11TestBed.h"
#include "QovaResult.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <X11/Xlib.h>

namespace {


// Two signing certificates on one token of the test module, which lists them in its fixture's
// order (SoftHSM2's order changes with each token made): the window shows RSA 1, then RSA 2.
const std::string kSelect = R"({"function":"SelectCertificate","params":["RSA 1#RSA 2","","",""]})";
const std::string kSubject = R"({"function":"GetSignCertInfo","params":["SubjectDN"]})";
const std::string kCancelled = std::to_string(static_cast<int>(QOVA_E_CANCELLED));

// xdotool's output (a time limit keeps a window that never appears from hanging the test).
std::string Xdotool(const std::string& args, int limitSeconds = 10)
{
    std::string out;
    testutil::RunCommand("timeout " + std::to_string(limitSeconds) + " xdotool " + args + " 2>/dev/null", &out);
    return out;
}

// The X server's view: the process's windows that are viewable now (mapped, with mapped parents).
// All conditions must hold (xdotool's default is any), so only windows of the process.
std::string ViewableWindows(pid_t pid)
{
    return Xdotool("search --all --onlyvisible --pid " + std::to_string(pid));
}

// The first viewable window of the process with this title that is not `other`; empty when none
// appeared within the limit. A first window under a loaded sanitizer build can take 20 s.
std::string WaitForWindow(pid_t pid, const std::string& title, const std::string& other = "")
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream ids(Xdotool("search --all --onlyvisible --pid " + std::to_string(pid) + " --name " +
                                       testutil::ShellQuote("^" + title + "$")));
        for (std::string id; ids >> id;) {
            if (id != other)
                return id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::string();
}

// A click on one of the window's two buttons, at the bottom right: OK, and Cancel left of it.
void ClickButton(const std::string& window, bool ok)
{
    std::istringstream geometry(Xdotool("getwindowgeometry --shell " + window));
    int width = 0, height = 0;
    for (std::string line; std::getline(geometry, line);) {
        if (0 == line.compare(0, 6, "WIDTH="))
            width = std::stoi(line.substr(6));
        else if (0 == line.compare(0, 7, "HEIGHT="))
            height = std::stoi(line.substr(7));
    }
    ASSERT_GT(width, 200);
    const int x = width - (ok ? 62 : 158), y = height - 35;
    Xdotool("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

class HostWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* display = getenv("DISPLAY");
        if (!display || !*display)
            GTEST_SKIP() << "no display (run under xvfb-run)";
        if (0 != testutil::RunCommand("command -v xdotool >/dev/null"))
            GTEST_SKIP() << "xdotool is not installed";
    }

    // A host in its own conversation, as a page's port starts one. The end of the conversation
    // ends it in order (a host still in a dialog is killed after the wait).
    struct Host : hostproc::Conversation
    {
        // `session`: the display environment, X11 alone unless given.
        explicit Host(hostproc::SpawnOptions session = X11())
            : Conversation(hostproc::TokenHostPath(), Options(std::move(session)))
        {
        }
        ~Host()
        {
            if (Pid() <= 0)
                return;
            const int status = End(nullptr, 20000);
            EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
        }
        std::string Answer()
        {
            std::string answer;
            EXPECT_TRUE(Conversation::Answer(&answer, 30000));
            return answer;
        }
        std::string Ask(const std::string& request)
        {
            EXPECT_TRUE(Send(request));
            return Answer();
        }
        static hostproc::SpawnOptions X11()
        {
            hostproc::SpawnOptions session;
            session.env = {"GDK_BACKEND=x11"};
            return session;
        }
        static hostproc::SpawnOptions Options(hostproc::SpawnOptions options)
        {
            // SoftHSM2 in the table finds no configuration and drops out of every selection.
            options.env.insert(options.env.end(),
                               {"LANG=C", "NO_AT_BRIDGE=1", "SOFTHSM2_CONF=/nonexistent/softhsm2.conf"});
            options.unsetEnv.insert(options.unsetEnv.end(),
                                    {"LC_ALL", "LC_MESSAGES", "QOVA_LOG_CONF_PATH", "PLATFORM_DIALOG_BACKEND",
                                     "PLATFORM_DIALOG_SCRIPT", "WAYLAND_DISPLAY", "GDK_BACKEND"});
            return options;
        }
    };


    p11testbed::TestModule m_module{"token t hex:01083430393137323633\ncert a rsa1 " + p11testbed::FixtureDir() +
                                    "/rsa1.der\ncert b rsa2 " + p11testbed::FixtureDir() + "/rsa2.der\n"};
};

// Guards the window leaving the screen once answered: its destroy request stayed in the display
// connection's buffer while the host waited for the next request, and the dead window stayed in
// front of the page (an alert too) until the next selection. The next selection must still open a
// window that answers.
TEST_F(HostWindowTest, NoWindowStaysOnScreenAfterTheAnswerAndTheNextSelectionWorks)
{
    struct Case
    {
        const char* name;
        const char* keys;  // pressed in the window, or null to click
        bool clickOK;      // the click: OK (true) or Cancel
        bool alert;        // OK without a choice: the alert comes, its OK is pressed with Return
        std::string errorcode;
        const char* subject;  // chosen certificate, when one is
    };
    const Case kCases[] = {
        {"Down, Return", "Down Return", false, false, "0", "CN=RSA 1"},
        {"Cancel", nullptr, false, false, kCancelled, nullptr},
        {"Escape", "Escape", false, false, kCancelled, nullptr},
        {"OK without a choice, then the alert", nullptr, true, true, kCancelled, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Host host;
        ASSERT_GT(host.Pid(), 0);
        EXPECT_TRUE(host.Send(kSelect));
        const std::string window = WaitForWindow(host.Pid(), "Select Certificate");
        ASSERT_NE("", window) << "the certificate window did not appear";
        if (c.keys) {
            Xdotool("windowfocus --sync " + window + " key --delay 100 " + c.keys);
        } else {
            ClickButton(window, c.clickOK);
        }
        if (c.alert) {
            const std::string alert = WaitForWindow(host.Pid(), "No Certificate Selected");
            ASSERT_NE("", alert) << "the alert did not appear";
            Xdotool("windowfocus --sync " + alert + " key Return");
        }
        const std::string answer = host.Answer();
        EXPECT_NE(std::string::npos, answer.find("\"errorcode\":" + c.errorcode + ",")) << answer;
        if (c.subject) {
            EXPECT_NE(std::string::npos, host.Ask(kSubject).find(c.subject));
        }
        // The page has its answer and the host lives on: a second later nothing of it is on screen.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ("", ViewableWindows(host.Pid())) << "windows still viewable after the answer";

        // The next selection opens a window again, and it takes keys: Down, Down, Return is RSA 2.
        EXPECT_TRUE(host.Send(kSelect));
        const std::string next = WaitForWindow(host.Pid(), "Select Certificate", window);
        ASSERT_NE("", next) << "the second certificate window did not appear";
        Xdotool("windowfocus --sync " + next + " key --delay 100 Down Down Return");
        EXPECT_NE(std::string::npos, host.Answer().find("\"errorcode\":0,"));
        EXPECT_NE(std::string::npos, host.Ask(kSubject).find("CN=RSA 2"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ("", ViewableWindows(host.Pid())) << "windows still viewable after the second answer";
    }
}

// Guards the window of a page that has gone away: the browser closes the host's input when the
// page holding the port is reloaded or closed, and kills the host about 2 s later. The window
// leaves the screen at once, the selection answers "cancelled", and the host ends in order (token
// session and module closed) well before it would be killed.
TEST_F(HostWindowTest, ClosedInputEndsTheOpenWindowAsCancelledAndTheHostInOrder)
{
    Host host;
    ASSERT_GT(host.Pid(), 0);
    EXPECT_TRUE(host.Send(kSelect));
    ASSERT_NE("", WaitForWindow(host.Pid(), "Select Certificate")) << "the certificate window did not appear";
    const auto closed = std::chrono::steady_clock::now();
    host.CloseInput();
    std::this_thread::sleep_until(closed + std::chrono::milliseconds(500));
    EXPECT_EQ("", ViewableWindows(host.Pid())) << "windows still viewable 0.5 s after the input closed";
    EXPECT_NE(std::string::npos, host.Answer().find("\"errorcode\":" + kCancelled + ","));
    const int status = host.End(nullptr, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(2));
    EXPECT_TRUE(WIFEXITED(status) && 0 == WEXITSTATUS(status)) << status;
    const std::vector<std::string> names = m_module.Names();
    EXPECT_EQ((std::vector<std::string>{"C_CloseSession", "C_Finalize"}),
              std::vector<std::string>(names.end() - std::min<size_t>(2, names.size()), names.end()));
}

// A headless Wayland compositor beside the X display, in a runtime directory of its own; stopped
// at scope exit.
class Weston
{
public:
    static constexpr const char* kSocket = "varnell-test-wayland";

    Weston()
    {
        std::string path;
        if (0 != testutil::RunCommand("command -v weston", &path) || path.empty())
            return;
        path.erase(path.find_last_not_of('\n') + 1);
        hostproc::SpawnOptions options;
        options.args = {"--backend=headless-backend.so", std::string("--socket=") + kSocket, "--idle-time=0",
                        "--no-config", "--log=" + m_runtime.File("weston.log")};
        options.env = {"XDG_RUNTIME_DIR=" + m_runtime.Path()};
        options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        m_pid = hostproc::Spawn(path, options);
    }
    ~Weston()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            hostproc::WaitExit(m_pid, 10000);
        }
    }
    // Whether its socket takes connections (within a time limit).
    bool Listening() const
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::string socket = m_runtime.File(kSocket);
        strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_pid > 0 && hostproc::IsRunning(m_pid) && std::chrono::steady_clock::now() < deadline) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool connected = 0 == connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            close(fd);
            if (connected)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    const std::string& RuntimeDir() const { return m_runtime.Path(); }

private:
    testutil::ScopedTempDir m_runtime;  // mkdtemp's mode is 0700, as a runtime directory's must be
    pid_t m_pid = -1;
};

// What a window manager is asked for: the client messages sent to the root window. A window that
// is mapped asks for a state this way alone, and nothing on a display without a window manager
// answers it.
class WindowManagerRequests
{
public:
    WindowManagerRequests() : m_display(XOpenDisplay(nullptr))
    {
        if (m_display) {
            XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
            XSync(m_display, False);
        }
    }
    ~WindowManagerRequests()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    // Whether the window asked to have the _NET_WM_STATE `state` added (within a time limit).
    bool StateAdded(const std::string& window, const char* state)
    {
        if (!m_display)
            return false;
        const Atom wmState = XInternAtom(m_display, "_NET_WM_STATE", False);
        const long wanted = static_cast<long>(XInternAtom(m_display, state, False));
        const ::Window id = std::stoul(window);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            while (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                const XClientMessageEvent& m = event.xclient;
                if (ClientMessage == event.type && id == m.window && wmState == m.message_type &&
                    1 == m.data.l[0] && (wanted == m.data.l[1] || wanted == m.data.l[2]))  // 1: add
                    return true;
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            pollfd connection = {ConnectionNumber(m_display), POLLIN, 0};
            const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
            if (ms <= 0 || poll(&connection, 1, ms) <= 0)
                return false;
        }
    }

private:
    Display* m_display;
};

// Guards the window's place in a Wayland desktop: GNOME's sets DISPLAY (Xwayland) beside
// WAYLAND_DISPLAY, and under Wayland the window's keep-above and centring do nothing, so one click
// on the browser hid it. With Xwayland it must open on X, asking to stay above; on Wayland alone it
// still opens there (WAYLAND_DEBUG shows its toplevel), and SIGTERM cancels it.
TEST_F(HostWindowTest, UnderWaylandTheWindowOpensThroughXwaylandWhenThereIsOne)
{
    Weston weston;
    if (!weston.Listening())
        GTEST_SKIP() << "no headless weston";
    for (const bool xwayland : {true, false}) {
        SCOPED_TRACE(xwayland ? "Wayland and Xwayland" : "Wayland alone");
        testutil::ScopedTempDir logs;
        const int log = open(logs.File("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(log, 0);
        hostproc::SpawnOptions session;
        session.env = {"XDG_RUNTIME_DIR=" + weston.RuntimeDir(), std::string("WAYLAND_DISPLAY=") + Weston::kSocket,
                       "WAYLAND_DEBUG=1"};
        if (!xwayland)
            session.unsetEnv = {"DISPLAY"};
        session.fds = {{log, 2}};
        Host host(session);
        close(log);
        ASSERT_GT(host.Pid(), 0);
        WindowManagerRequests requests;
        EXPECT_TRUE(host.Send(kSelect));
        // The toplevel's title request, in the host's log of its Wayland requests.
        const std::regex request(R"(xdg_toplevel@[0-9]+\.set_title\("Select Certificate"\))");
        const auto onWayland = [&] {
            return std::regex_search(testutil::ReadFileOrEmpty(logs.File("stderr")), request);
        };
        if (xwayland) {
            const std::string window = WaitForWindow(host.Pid(), "Select Certificate");
            ASSERT_NE("", window) << "not on the X display" << (onWayland() ? " but on Wayland" : "");
            EXPECT_TRUE(requests.StateAdded(window, "_NET_WM_STATE_ABOVE")) << "not kept above";
            Xdotool("windowfocus --sync " + window + " key --delay 100 Down Return");
            EXPECT_NE(std::string::npos, host.Answer().find("\"errorcode\":0,"));
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!onWayland() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(onWayland()) << "not on Wayland";
            kill(host.Pid(), SIGTERM);
            EXPECT_NE(std::string::npos, host.Answer().find("\"errorcode\":" + kCancelled + ","));
        }
    }
}

}  // namespace
