// Offers a probe object served by the single-thread stub model and prints its
// marshalled reference (one line of packed block text).
//   kc_sta_server post [control]    the application has a window: a loop
//                                   thread that runs what is posted to it
//   kc_sta_server nopost [control]  the application does not post at all
// With "control" a second probe object, served by its own worker thread, is
// offered on a second line. The server ends after the last release, or at
// once (with its objects still referenced) on SIGUSR1. Before exiting it
// prints "FINALIZE <result of CoFinalize> SERVED <calls the single-thread
// object ran>";
// exit 0 after a clean shut-down, 1 (and no line) when the last object went
// with a peer that died.
#include <csignal>
#include <cstdio>

#include <pthread.h>

#include "../RuntimeTestSupport.h"
#include "../StaProbe.inc"
#include "KestroCOMHelper.h"
#include "KestroCOMObject.h"

namespace {

class NoWindowApplication : public IKestroApplication {
public:
    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }
};

// The window: one loop thread that runs posted messages one after another.
class WindowApplication : public NoWindowApplication {
public:
    WindowApplication() : m_Thread([this] { Loop(); }) {}
    ~WindowApplication() override { Stop(); }
    void PostMessageToWindow(void*, int message, unsigned long wParam, unsigned long lParam) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Posted.push_back({message, wParam, lParam});
        m_Cv.notify_all();
    }
    void Stop()
    {
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Stop = true;
        }
        m_Cv.notify_all();
        if (m_Thread.joinable())
            m_Thread.join();
    }

private:
    struct Posted {
        int message;
        unsigned long w, l;
    };
    void Loop()
    {
        StaWindowThreadID() = KestroCOM::CurrentThreadID();
        for (;;) {
            Posted p;
            {
                std::unique_lock<std::mutex> g(m_Lock);
                m_Cv.wait(g, [this] { return m_Stop || !m_Posted.empty(); });
                if (m_Stop)
                    return;  // what is left belongs to released stubs
                p = m_Posted.front();
                m_Posted.pop_front();
            }
            if (p.message == KestroCOM::kSingleThreadModelWindowMessage)
                KestroCOM::SingleThreadModelCallback(p.w, p.l);
        }
    }
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    std::deque<Posted> m_Posted;
    bool m_Stop = false;
    std::thread m_Thread;
};

template <class T>
bool Offer(std::vector<AString>& lines)
{
    KestroCOMObject<T>* object = nullptr;
    const int r = KestroCOMObject<T>::CreateInstance(&object);
    if (r != 0) {
        std::printf("ERROR CreateObject %d\n", r);
        return false;
    }
    io::CBlock reference("KestroCOM");
    object->GetCommParamsToMarshall(reference);
    lines.push_back(reference.Pack());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const bool post = argc > 1 && AString(argv[1]) == "post";
    const bool control = argc > 2 && AString(argv[2]) == "control";
    // Blocked in every thread (all are made later): only the wait below
    // takes it.
    sigset_t endSignal;
    sigemptyset(&endSignal);
    sigaddset(&endSignal, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &endSignal, nullptr);
    WindowApplication* window = post ? new WindowApplication() : nullptr;
    IKestroApplication* app = window ? static_cast<IKestroApplication*>(window) : new NoWindowApplication();
    InitCxcoreDLL(app);
    auto* config = new kcrt::LoopbackConfigManager(app);
    config->Initialize(kcrt::BinDir() + "kc_runtime_test_no_config");
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(config);
    if (post)
        kcrt::WaitFor([] { return StaWindowThreadID() != 0; }, 10000);

    int r = KestroCOM::CoInitialize();
    if (r != 0 && r != -30) {
        std::printf("ERROR CoInitialize %d\n", r);
        return 3;
    }
    std::vector<AString> lines;
    {
        // A peer may release (and destroy) an object as soon as it is
        // reachable; the runtime destroys objects under this lock.
        KestroMutexContext g(g_HelperLock);
        if (!Offer<StaProbeSTImpl>(lines) || (control && !Offer<StaProbeMTImpl>(lines)))
            return 4;
    }
    for (auto const& line : lines)
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    const timespec poll{0, 5 * 1000 * 1000};
    while (!g_OKToExit)
        if (sigtimedwait(&endSignal, nullptr, &poll) == SIGUSR1)
            break;
    // Ends the process with status 1 when the last objects went with a peer
    // that died.
    if (g_OKToExit)
        KestroCOMHelper::GetCOMHelper()->WaitForCOMExit();
    r = KestroCOM::CoFinalize();
    std::printf("FINALIZE %d SERVED %d\n", r, StaProbeSTImpl::Stats().served.load());
    std::fflush(stdout);
    if (window)
        window->Stop();
    return r == 0 || r == -9 ? 0 : 5;
}
