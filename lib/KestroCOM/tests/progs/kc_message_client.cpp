// Creates a test object in a new engine under chosen address preferences and
// prints what reached the process's message manager.
//
//   kc_message_client <manager|none> <preferred ip> <preferred subnet> <product subnet>
//
// "-" stands for an empty preference. Prints "CREATE <code>", then one
// "MESSAGE <id>|<severity>|<arguments joined by ,>|<text>" line per message,
// then "MESSAGES <count>".
#include <cstdio>

#include "../RuntimeTestSupport.h"
#include "../TestService.inc"
#include "../../../../tests/RecordingMessageManager.h"

namespace {

// A test application whose message manager and three address preferences are filled from the
// command line before InitCxcoreDLL; each getter just returns the stored value.
class PreferenceApplication : public kcrt::TestApplication {
public:
    IMessageManager* manager = nullptr;
    AString ip, subnet, product;
    // Stays nullptr when the first argument is not "manager", so a run can check creation with no
    // message manager.
    IMessageManager* GetIMessageManager() override { return manager; }
    void GetPreferredIPAddress(AString& a) const override { a = ip; }
    void GetPreferredSubnetAddress(AString& a) const override { a = subnet; }
    void GetRadariROPreferredSubnetAddress(AString& a) const override { a = product; }
};

// CoInitialize's other "started" result.
constexpr int kAlsoStarted = -30;

// "-" becomes an empty preference; any other text is used as it stands.
AString Preference(const char* arg)
{
    return AString(arg) == "-" ? AString() : AString(arg);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: kc_message_client <manager|none> <ip> <subnet> <product subnet>\n");
        return 2;
    }
    // Declared before app, so it is destroyed after app, which holds a pointer to it.
    drtest::RecordingMessageManager recorder;
    PreferenceApplication app;
    if (AString(argv[1]) == "manager")
        app.manager = &recorder;
    app.ip = Preference(argv[2]);
    app.subnet = Preference(argv[3]);
    app.product = Preference(argv[4]);
    InitCxcoreDLL(&app);
    // The configuration is installed before CoInitialize, and the launcher after it; both are in
    // place before CoCreateInstance starts kc_test_engine.
    kcrt::LoopbackConfigManager config(&app);
    config.Initialize(kcrt::BinDir() + "kc_runtime_test_no_config");
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(&config);
    const int init = KestroCOM::CoInitialize();
    if (init != 0 && init != kAlsoStarted)
        return 3;
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(new kcrt::TestEngineLauncher());

    IKestroCOMUnknown* unk = nullptr;
    const int r = KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kTestServiceInterfaceID, KC_TEST_FACTORY_NAME,
                                              "", "kc_test_engine", "1", "", 100, "");
    std::printf("CREATE %d\n", r);
    // Read once creation has returned, so the list covers every message that reached the recorder
    // up to then.
    const std::vector<drtest::RecordingMessageManager::Entry> entries = recorder.Entries();
    for (const auto& e : entries) {
        AString args;
        for (const AString& a : e.message.GetArgs())
            args += (args.empty() ? "" : ",") + a;
        std::printf("MESSAGE %d|%d|%s|%s\n", e.message.GetMessageID(), static_cast<int>(e.message.GetSeverity()),
                    args.c_str(), e.message.GetText().c_str());
    }
    std::printf("MESSAGES %zu\n", entries.size());
    std::fflush(stdout);
    // unk can stay null when creation failed.
    if (unk)
        KestroCOM::ReleaseInstance(unk);
    KestroCOM::CoFinalize();
    // config and app are locals about to be destroyed, so the globals pointing at them are cleared
    // after CoFinalize.
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(nullptr);
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(nullptr);
    core::SetApplication(nullptr);
    return 0;
}
