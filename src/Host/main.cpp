// VarnellHost: the native-messaging host a browser extension starts. Usage, as the browsers call
// it: VarnellHost ORIGIN (Chromium) or VarnellHost MANIFEST_PATH EXTENSION_ID (Firefox); both talk
// over standard input and output. Started as VarnellHost READ_FD WRITE_FD, with two descriptors
// open for reading and for writing, the conversation runs over those instead.
#include "AppDelegate.h"
#include "TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A descriptor number as an argument: 1 to 9 decimal digits and nothing else; -1 otherwise. A
// browser's own arguments (an origin, a manifest path, an extension ID such as "2@example.org")
// must never be read as a number.
int DescriptorArgument(const char* pszText)
{
    const size_t nLength = strlen(pszText);
    if (0 == nLength || nLength > 9 || nLength != strspn(pszText, "0123456789"))
        return -1;
    return atoi(pszText);
}

// Whether fd is open in this process with the access the conversation needs of it.
bool IsOpenFor(int fd, bool bWrite)
{
    const int nFlags = fcntl(fd, F_GETFL);
    if (nFlags < 0)
        return false;
    const int nAccess = nFlags & O_ACCMODE;
    return O_RDWR == nAccess || (bWrite ? O_WRONLY : O_RDONLY) == nAccess;
}

// The descriptor pair of the first two arguments, when they name one: numbers, the first open for
// reading and the second for writing. Checked before the host opens any descriptor of its own, so
// that the arguments can only name what the host was started with.
bool TakeDescriptorPair(int argc, char** argv, int* pnReadFd, int* pnWriteFd)
{
    if (argc <= 2)
        return false;
    const int nReadFd = DescriptorArgument(argv[1]);
    const int nWriteFd = DescriptorArgument(argv[2]);
    if (nReadFd < 0 || nWriteFd < 0 || !IsOpenFor(nReadFd, false) || !IsOpenFor(nWriteFd, true))
        return false;
    *pnReadFd = nReadFd;
    *pnWriteFd = nWriteFd;
    return true;
}

// The arguments as the host was started with them, for whoever reads its output. Never onto the
// reply pipe, which the browser reads as frames up to the end: standard output only when the
// answers go elsewhere, else standard error (Chromium keeps it in its own output, Firefox shows it
// in the Browser Console).
void PrintArguments(int argc, char** argv, bool bStdoutIsFree)
{
    FILE* pOut = bStdoutIsFree ? stdout : stderr;
    for (int i = 0; i < argc; ++i)
        fprintf(pOut, "argv[%d]:%s\n", i, argv[i]);
    fflush(pOut);
}

}  // namespace

int main(int argc, char** argv)
{
    int nReadFd = 0, nWriteFd = 1;
    const bool bPair = TakeDescriptorPair(argc, argv, &nReadFd, &nWriteFd);
    // Before any thread starts: they all inherit the blocked termination signals.
    host::TakeTerminationSignals();
    // A browser that has gone away must make the next write fail, not kill the host before its
    // orderly shutdown.
    signal(SIGPIPE, SIG_IGN);
    if (bPair) {
        g_argv[0] = strdup(argv[1]);
        g_argv[1] = strdup(argv[2]);
        if (g_argv[0] && g_argv[1]) {
            g_argc = 2;
        } else {
            free(g_argv[0]);
            free(g_argv[1]);
            g_argv[0] = g_argv[1] = nullptr;
        }
    }
    PrintArguments(argc, argv, 2 == g_argc && 1 != nWriteFd);

    static AppDelegate delegate;
    return platform::ApplicationMain(argc, argv, &delegate);
}
