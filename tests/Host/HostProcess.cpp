/*
 * Runs a program as a child whose standard descriptors are pipes of the test, and exchanges
 * length-prefixed frames with it under deadlines. Pipe ends are moved to descriptor 100 or above,
 * and Spawn maps them onto the child's numbers after fork. The read helpers poll against one
 * steady-clock deadline per call. Conversation ties these together: its constructor may prefill
 * the reply pipe, Send and Answer exchange frames, and End closes the input, drains the output and
 * waits for the exit, once only.
 */
#include "HostProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

// Spawn copies the test's own environment from here before applying the options.
extern char** environ;

namespace hostproc {

namespace {

// Far above the descriptors a child is given (0 to 6), so that moving them never collides.
constexpr int kFirstTestFd = 100;

// Duplicates to the lowest free descriptor at or above 100, with close-on-exec set. The original
// is closed even when the duplication fails, and then -1 is returned.
int MoveHigh(int fd)
{
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, kFirstTestFd);
    close(fd);
    return high;
}

// Clamps to 0 so that a passed deadline makes poll return at once; a negative timeout would make
// poll block forever.
int RemainingMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// poll also reports hangup, so true can mean the writers are gone, and the following read then
// returns 0. After EINTR it retries with the time that is left.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd pfd = {fd, POLLIN, 0};
        const int n = poll(&pfd, 1, RemainingMs(deadline));
        if (n > 0)
            return true;
        if (0 == n || EINTR != errno)
            return false;
    }
}

}  // namespace

Pipe::Pipe()
{
    int fds[2];
    // If pipe2 fails, both ends stay -1.
    if (0 == pipe2(fds, O_CLOEXEC)) {
        m_fds[0] = MoveHigh(fds[0]);
        m_fds[1] = MoveHigh(fds[1]);
    }
}

Pipe::~Pipe()
{
    CloseRead();
    CloseWrite();
}

void Pipe::CloseRead()
{
    // Resetting to -1 makes a second close, such as the destructor's after an explicit close, a
    // no-op.
    if (m_fds[0] >= 0)
        close(m_fds[0]);
    m_fds[0] = -1;
}

void Pipe::CloseWrite()
{
    if (m_fds[1] >= 0)
        close(m_fds[1]);
    m_fds[1] = -1;
}

pid_t Spawn(const std::string& program, const SpawnOptions& options)
{
    std::vector<std::string> argvText = {program};
    argvText.insert(argvText.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // Removals come before additions, so a name in both unsetEnv and env ends up set. An entry
    // without '=' gets an empty value. The map also leaves envp sorted by name.
    std::map<std::string, std::string> envMap;
    for (char** e = environ; *e; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq)
            envMap[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& name : options.unsetEnv)
        envMap.erase(name);
    for (const auto& entry : options.env) {
        const size_t eq = entry.find('=');
        envMap[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    std::vector<std::string> envText;
    for (const auto& kv : envMap)
        envText.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // argv and envp are built before fork, so the child allocates nothing. A failed fork returns
    // -1 to the caller.
    const pid_t pid = fork();
    if (0 != pid)
        return pid;
    // The child: only async-signal-safe calls until exec.
    for (const auto& m : options.fds) {
        // dup2 clears close-on-exec on the target, so only the mapped numbers survive exec. Exit
        // codes 126, 125 and 127 tell a mapping, limit or exec failure apart.
        if (dup2(m.first, m.second) < 0)
            _exit(126);
    }
    // Signal mask and ignored signals are inherited across exec, so both are reset for the child.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.stackLimit) {
        struct rlimit limit = {options.stackLimit, options.stackLimit};
        if (0 != setrlimit(RLIMIT_STACK, &limit))
            _exit(125);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
}

int WaitExit(pid_t pid, int timeoutMs)
{
    // A process descriptor becomes readable when the child ends.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Without a process descriptor, the wait below blocks with no timeout.
    bool ended = true;
    if (pidfd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        ended = WaitReadable(pidfd, deadline);
        close(pidfd);
    }
    int status = 0;
    if (!ended) {
        // The killed child is reaped so that it does not linger as a zombie.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    while (waitpid(pid, &status, 0) < 0) {
        if (EINTR != errno)
            return -1;
    }
    return status;
}

bool IsRunning(pid_t pid)
{
    int status = 0;
    // When the child has ended, this call reaps it.
    return 0 == waitpid(pid, &status, WNOHANG);
}

std::string Frame(const std::string& body)
{
    const size_t n = body.size();
    // Little-endian length: a 300-byte body gets the header 2C 01 00 00.
    std::string frame = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                         static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    return frame + body;
}

bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // Short writes continue from where they stopped. A write of 0 bytes or an error other than
        // EINTR fails.
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && EINTR == errno)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadExactly(int fd, size_t n, std::string* out, int timeoutMs)
{
    // One deadline covers all the reads, not each one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    out->clear();
    out->resize(n);
    size_t done = 0;
    while (done < n) {
        if (!WaitReadable(fd, deadline))
            return false;
        const ssize_t got = read(fd, &(*out)[done], n - done);
        if (got < 0 && EINTR == errno)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool ReadFrame(int fd, std::string* body, int timeoutMs)
{
    std::string header;
    if (!ReadExactly(fd, 4, &header, timeoutMs))
        return false;
    const auto* b = reinterpret_cast<const unsigned char*>(header.data());
    // Bytes 2C 01 00 00 give 300. b[3] is widened first so that the shift by 24 cannot overflow an
    // int.
    const size_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<size_t>(b[3]) << 24);
    return ReadExactly(fd, n, body, timeoutMs);
}

bool ReadToEnd(int fd, std::string* out, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    out->clear();
    char buf[65536];
    for (;;) {
        if (!WaitReadable(fd, deadline))
            return false;
        const ssize_t got = read(fd, buf, sizeof(buf));
        if (got < 0 && EINTR == errno)
            continue;
        // Only end of input (0) is success; on an error or timeout, out keeps what came before.
        if (got <= 0)
            return 0 == got;
        out->append(buf, static_cast<size_t>(got));
    }
}

std::string ArgvLines(const std::string& program, const std::vector<std::string>& args)
{
    // For "/p" with {"a"}: "argv[0]:/p\nargv[1]:a\n".
    std::string lines = "argv[0]:" + program + "\n";
    for (size_t i = 0; i < args.size(); ++i)
        lines += "argv[" + std::to_string(i + 1) + "]:" + args[i] + "\n";
    return lines;
}

long ResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (0 == line.compare(0, 6, "VmRSS:"))
            return strtol(line.c_str() + 6, nullptr, 10);
    }
    // -1 when the status file has no VmRSS line or cannot be read.
    return -1;
}

int OpenDescriptors(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..".
        if ('.' != entry->d_name[0])
            ++count;
    }
    closedir(dir);
    return count;
}

Conversation::Conversation(const std::string& program, SpawnOptions options, bool fillReplyPipe)
{
    if (fillReplyPipe) {
        // Exactly the capacity is written, so the write fills the pipe without blocking. m_filler
        // stays 0 when the capacity is unknown or the write fails.
        const int capacity = fcntl(m_out.WriteEnd(), F_GETPIPE_SZ);
        m_filler = capacity > 0 && WriteAll(m_out.WriteEnd(), std::string(static_cast<size_t>(capacity), 'p'))
                       ? static_cast<size_t>(capacity)
                       : 0;
    }
    // Placed first, so the caller's own mappings are applied after these.
    options.fds.insert(options.fds.begin(), {{m_in.ReadEnd(), 0}, {m_out.WriteEnd(), 1}});
    m_pid = Spawn(program, options);
    // The test's copies of the child's ends are closed so that each side sees end of input when
    // the other closes.
    m_in.CloseRead();
    m_out.CloseWrite();
}

Conversation::~Conversation()
{
    End();
}

bool Conversation::Send(const std::string& request)
{
    return WriteAll(m_in.WriteEnd(), Frame(request));
}

bool Conversation::SkipFiller(int timeoutMs)
{
    std::string filler;
    // m_filler is cleared even after a failed read, so the filler is never read twice.
    const bool read = 0 == m_filler || ReadExactly(m_out.ReadEnd(), m_filler, &filler, timeoutMs);
    m_filler = 0;
    return read;
}

bool Conversation::Answer(std::string* answer, int timeoutMs)
{
    return SkipFiller(timeoutMs) && ReadFrame(m_out.ReadEnd(), answer, timeoutMs);
}

int Conversation::End(std::string* rest, int timeoutMs)
{
    // Later calls return the stored status without reading or waiting again.
    if (m_ended)
        return m_status;
    m_ended = true;
    m_in.CloseWrite();
    std::string ignored;
    // The filler is drained first so that it does not end up in rest.
    SkipFiller(timeoutMs);
    ReadToEnd(m_out.ReadEnd(), rest ? rest : &ignored, timeoutMs);
    // m_pid is -1 when Spawn failed.
    m_status = m_pid > 0 ? WaitExit(m_pid, timeoutMs) : -1;
    return m_status;
}

std::string HostPath()
{
    return HOST_PROGRAM;
}

std::string TokenHostPath()
{
    return TOKEN_HOST_PROGRAM;
}

}  // namespace hostproc
