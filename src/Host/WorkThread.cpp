#include "AppDelegate.h"

#include "IOStream.h"
#include "IOStreamDetail.h"
#include "QovaTrace.h"
#include "Tamsel64.h"
#include "TerminationSignals.h"
#include "nmMessageSigning.h"
#include "platform/MainQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

char* g_pszRequest = nullptr;
int g_nRequestSize = 0;
char* g_pszResponse = nullptr;

namespace {

void ReleaseRequestAndResponse()
{
    delete[] g_pszRequest;
    g_pszRequest = nullptr;
    delete[] g_pszResponse;
    g_pszResponse = nullptr;
    g_nRequestSize = 0;
}

// Runs on the main thread, where all state of the token services, the agent record and the
// dialogs lives; the worker waits meanwhile, so the buffers need no lock.
void ProcessRequestOnMainThread()
{
    if (QovaLogEnabled())
        TRACE(3, "g_pszRequest: %s", QovaTraceText(g_pszRequest).c_str());
    ProcessRequest(g_pszRequest, &g_pszResponse);
    if (QovaLogEnabled())
        TRACE(3, "g_pszResponse: %s", QovaTraceText(g_pszResponse).c_str());
}

// What poll reports once the writer of fd has gone, without reading fd: a pipe reports POLLHUP
// (also while unread requests are in it), a socket whose peer has shut down writing POLLRDHUP.
short HangUpEvents(int fd)
{
    struct stat st;
    return 0 == fstat(fd, &st) && S_ISSOCK(st.st_mode) ? POLLRDHUP : 0;
}

// Runs the request on the main thread and waits for it, watching meanwhile whether the browser
// has closed the host's input: it does so when the page holding the port goes away (reloaded,
// closed), and kills the host about 2 s later. Then every dialog ends as cancelled at once, as on
// a termination signal, so that no window of a page that is gone stays on screen; the token call
// in flight is never interrupted, and the requests still in the pipe are read afterwards.
void ProcessRequestWatchingForHangUp()
{
    // The end of the request is an event counted on this descriptor. The main thread's write is the
    // last thing it does with it, and the worker closes it only once it has read the count: so the
    // write can never reach a closed (or reused) descriptor, and none is left open behind the
    // request. The kernel orders the write before the read, handing the answer over as the queue's
    // own wait would.
    const int nDoneFd = eventfd(0, EFD_CLOEXEC);
    if (nDoneFd < 0) {
        platform::MainQueue::Get().DispatchSync(ProcessRequestOnMainThread);
        return;
    }
    platform::MainQueue::Get().DispatchAsync([nDoneFd] {
        ProcessRequestOnMainThread();
        const uint64_t nOne = 1;
        while (write(nDoneFd, &nOne, sizeof(nOne)) < 0 && EINTR == errno) {
        }
    });
    pollfd fds[2] = {{nDoneFd, POLLIN, 0}, {g_rfd, HangUpEvents(g_rfd), 0}};
    for (uint64_t nCount = 0; 0 == nCount;) {
        const int nReady = poll(fds, 2, -1);
        if (nReady < 0 && EINTR == errno)
            continue;
        // Without poll only the end of the request is waited for: reading the event blocks.
        if (nReady < 0 || (fds[0].revents & POLLIN)) {
            while (read(nDoneFd, &nCount, sizeof(nCount)) < 0 && EINTR == errno) {
            }
            continue;
        }
        if (fds[1].revents & (POLLHUP | POLLERR | POLLRDHUP)) {
            TRACE(3, "Extension has closed the host's input: open dialogs end as cancelled.");
            PlatformCancelDialogs();
        }
        fds[1].fd = -1;  // a hang-up stays reported, and a closed descriptor tells nothing more
    }
    close(nDoneFd);
}

// Writes the answer to the chosen descriptor, else once more to descriptor 1. When descriptor 1
// was the chosen one and already took part of the frame, a second whole frame would follow that
// part in the same stream and corrupt it: then the conversation ends instead.
unsigned int WriteResponse()
{
    size_t nWritten = 0;
    unsigned int nResult = WriteToNativeMessagingCounted(g_wfd, g_pszResponse, &nWritten);
    TRACE(3, "WriteToNativeMessaging(g_wfd): 0x%0x8", nResult);
    if (QOVA_OK != nResult && (1 != g_wfd || 0 == nWritten))
        nResult = WriteToNativeMessaging(1, g_pszResponse);
    return nResult;
}

}  // namespace

void* workThread(void* /*pArg*/)
{
    {
        TraceHelper trace("workThread");
        for (;;) {
            ReleaseRequestAndResponse();
            // A termination signal ends the wait for the next request as a disconnect would.
            unsigned int nResult = ReadFromNativeMessagingUntilWoken(g_rfd, host::ConversationEndingFd(),
                                                                     &g_pszRequest, &g_nRequestSize);
            if (QOVA_STEP_FAILED(QOVA_OK != nResult, nResult, "ReadFromeNativeMessaging"))
                break;
            if (0 == g_nRequestSize) {
                if (const int nSignal = host::ConversationEndingSignal())
                    TRACE(3, "Termination signal %d: the conversation ends.", nSignal);
                else
                    TRACE(3, "Extension has broken the connection.");
                break;
            }
            ProcessRequestWatchingForHangUp();
            nResult = WriteResponse();
            if (QOVA_STEP_FAILED(QOVA_OK != nResult, nResult, "WriteToNativeMessaging"))
                break;
        }
        ReleaseRequestAndResponse();
        if (0 != g_rfd)
            close(g_rfd);
        // One descriptor given for both directions is closed once.
        if (1 != g_wfd && g_wfd != g_rfd)
            close(g_wfd);
        TRACE(3, "terminate app");
    }
    // The application object belongs to the main thread: the request to end goes through its
    // queue, behind any work already there.
    platform::MainQueue::Get().DispatchAsync([] { platform::Application::Shared().Terminate(); });
    return nullptr;
}
