// The bridge's proxies of the desktop's interfaces against a real peer
// process (dr_test_desktop), which traces every raw request: keys and value
// kinds are checked against the interface tables written out here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../../../lib/KestroCOM/tests/FileXferTestSupport.h"
#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "BridgeTestSupport.h"
#include "TestSupport.h"
#include "DesktopInterfaceForQB_ap.h"
#include "GeometryInterfaceForCADPlugIn_ap.h"
#include "KestroCOMObject.h"
#include "QBCommandDefinitions.h"
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

namespace {

// Tests the bridge's proxies of the desktop's two interfaces against a real dr_test_desktop
// process. StartDesktop writes a behaviour file, points the child at its trace, behaviour and stop
// files through environment variables, and waits for the connection parameters it writes. It then
// unmarshals the two stub references into proxies whose interfaces land in api. Each test calls
// methods, then compares return codes, out-values and the traced request's "key:kind" list with
// table rows. StartDesktop must run before any call, and TearDown releases the proxies before it
// signals the desktop to stop.
struct Api {
    IDesktopInterfaceForQB* desktop = nullptr;
    IDesktopBackgroundObj* background = nullptr;
};

// Block argument passed to every method that takes one: named "In" with k=v, so the SaveProject
// check further down can recognise it after the trip.
io::CBlock B()
{
    io::CBlock b("In");
    b.AddText("k", "v");
    return b;
}
// Text argument shared by the tables; its value is never checked, only its key and kind.
const AString T("t");

std::string S(int v) { return std::to_string(v); }
std::string S(bool v) { return v ? "true" : "false"; }
std::string S(const AString& v) { return v; }
// Renders a reply block as name and its "Value" text, so an "out=3:block:X" directive shows up as
// "X/X" in the stored column.
std::string S(const io::CBlock& v) { return v.Name() + "/" + v.GetText("Value"); }
// Comma-joins the rendered out-values in argument order, e.g. Join(ob, f) gives "X/X,true"; a
// leading empty value adds no comma before the next one.
template <class... A>
std::string Join(const A&... a)
{
    std::string out;
    ((out += (out.empty() ? "" : ",") + S(a)), ...);
    return out;
}

// "key:kind" of each item of a request, in order; a nested block is "block".
std::string Kinds(const std::string& request)
{
    // Unpacks a traced request and lists its items; an unpackable request yields "unreadable", so
    // a bad trace shows as a mismatch instead of a crash.
    io::CBlock b;
    if (!b.Unpack(request))
        return "unreadable";
    std::string out;
    // Items come out in their stored order, e.g. "0:text 1:int" for EndUpdateDesignPoints; block
    // arguments travel packed as text and so show as "text", not "block".
    for (const io::CBlock_item& item : b) {
        out += (out.empty() ? "" : " ") + item.Name() + ":" +
               (item.IsBlock() ? std::string("block") : std::string(io::ValueKindName(item.Value().Kind())));
    }
    return out;
}

// One parsed trace line: the object number, the method id and the unescaped request text.
struct Request {
    int object;
    unsigned method;
    std::string text;
};

// One method of the tables: what the desktop answers, how the bridge calls
// it, and what the bridge must send and store.
struct Row {
    // 1 is the desktop's main object, 2 its background object, matching the first field of
    // behaviour lines and trace lines.
    int object;
    unsigned id;
    // One-way methods must return 0, the send's code, whatever result the desktop's behaviour
    // names.
    bool oneWay;
    const char* kinds;   // request keys and kinds
    // Appended verbatim to the method's behaviour line, e.g. "out=1:int:9".
    const char* outs;    // behaviour directives for the reply values
    // The int& receives the method's return code; the string is the Join of the out-values read
    // after the call.
    std::function<std::string(Api&, int&)> call;  // returns the out-values
    const char* stored;  // out-values as the caller sees them
};

class DesktopProxyTest : public ::testing::Test {
protected:
    // Runs once before any test of the suite, so every test's proxies share one initialised
    // runtime.
    static void SetUpTestSuite()
    {
        kcrt::SetUpRuntimeProcess();
        KestroCOM::CoInitialize();
    }

    // Must be called at the start of each test; it fills mainUnknown, backgroundUnknown and api,
    // which the tests and TearDown rely on.
    void StartDesktop(const std::vector<std::string>& behaviour)
    {
        {
            std::ofstream f(dir / "behaviour");
            for (const auto& l : behaviour)
                f << l << "\n";
        }
        // Overwrite is 1 so each test's fresh temporary paths replace the previous test's; the
        // child started below inherits them.
        setenv("DR_DESKTOP_TRACE", (dir / "trace").c_str(), 1);
        setenv("DR_DESKTOP_BEHAVIOUR", (dir / "behaviour").c_str(), 1);
        setenv("DR_DESKTOP_STOP", (dir / "stop").c_str(), 1);
        ASSERT_TRUE(desktop.Start("dr_test_desktop", {"-qbdatainteg", dir / "parameters"}));
        // The child writes the parameters file once its stubs are ready; up to 20000 ms are
        // allowed for it to appear.
        ASSERT_TRUE(kcrt::WaitFor([&] { return access((dir / "parameters").c_str(), F_OK) == 0; }, 20000));
        std::ifstream in(dir / "parameters");
        std::stringstream text;
        text << in.rdbuf();
        CQBToDesktopConnectionParameters parameters;
        ASSERT_TRUE(parameters.Unpack(text.str()));
        // The parameters must come from the very process that was started, not from some other
        // desktop.
        EXPECT_EQ(desktop.pid, parameters.GetDesktopProcessID());
        io::CBlock main, background;
        parameters.GetDesktopStubBlock(main);
        parameters.GetDesktopBackgroundObjStubBlock(background);
        // Each stub block becomes a proxy; the main object and the background object are separate
        // references.
        ASSERT_EQ(0, KestroCOM::UnMarshallBlockToInterface(&mainUnknown, main));
        ASSERT_EQ(0, KestroCOM::UnMarshallBlockToInterface(&backgroundUnknown, background));
        ASSERT_TRUE(mainUnknown->GetInterfaceForEdit(&api.desktop));
        ASSERT_TRUE(backgroundUnknown->GetInterfaceForEdit(&api.background));
    }

    // Releases the proxies first, then creates the stop file and waits up to 20000 ms for the
    // child to end.
    void TearDown() override
    {
        // Either pointer is still null when StartDesktop failed before unmarshalling, hence the
        // check.
        for (IKestroCOMUnknown* p : {mainUnknown, backgroundUnknown})
            if (p)
                KestroCOM::ReleaseInstance(p);
        std::ofstream(dir / "stop") << "";
        desktop.Wait(20000);
    }

    // Re-reads the whole trace file on each call; each line is object, tab, method, tab, escaped
    // request text.
    std::vector<Request> Trace() const
    {
        std::vector<Request> out;
        std::ifstream in(dir / "trace");
        std::string line;
        while (std::getline(in, line)) {
            const size_t a = line.find('\t'), b = line.find('\t', a + 1);
            // atoi stops at the first tab, so the line start gives the object and the text after
            // the first tab gives the method.
            out.push_back({std::atoi(line.c_str()), static_cast<unsigned>(std::atoi(line.c_str() + a + 1)),
                           drtest::Unescape(line.substr(b + 1))});
        }
        return out;
    }
    // The requests that reached the desktop so far, waiting a moment for
    // one-way ones still on their way.
    std::vector<Request> TraceOf(size_t atLeast) const
    {
        // Waits up to 10000 ms and ignores a time-out; callers assert the returned count
        // themselves.
        kcrt::WaitFor([&] { return Trace().size() >= atLeast; }, 10000);
        return Trace();
    }

    // A fresh temporary directory per test holds the behaviour, trace, stop and parameters files.
    kcxfer::TempDir dir;
    kcrt::Child desktop;
    IKestroCOMUnknown* mainUnknown = nullptr;
    IKestroCOMUnknown* backgroundUnknown = nullptr;
    Api api;
};

// Wraps a call into a Row lambda; capture by reference lets the lambda write the test's shared
// out-variables and read them back for Join.
#define CALL(expr) [&](Api & a, int& r) -> std::string { expr; }

}  // namespace

TEST_F(DesktopProxyTest, EveryMethodSendsItsKeysAndStoresItsReply)
{
    // ob is reused by every row: each call that fills a block overwrites the block left by the
    // previous row.
    io::CBlock ob, ob2;
    // Sentinel starting values, so an out-value the proxy never wrote would show as "old", false
    // or -1.
    AString s1("old"), s2("old"), s3("old"), s4("old");
    bool f = false;
    int n = -1, m = -1;
    // Row order matters: the n-th call must produce the n-th trace line. Out-only arguments send
    // no key, e.g. IsOKtoRunQBCmd(T, B(), B(), f) sends "0:text 1:text 2:text", and RunQBCommand's
    // null first argument leaves out key 0.
    const std::vector<Row> rows = {
        {1, 2, true, "1:text", "", CALL(r = a.desktop->RunQBCommand(nullptr, B()); return ""), ""},
        {1, 3, false, "0:text", "", CALL(r = a.desktop->SaveProject(B()); return ""), ""},
        {1, 4, true, "0:text", "", CALL(r = a.desktop->OnDoneUsingDesktop(B()); return ""), ""},
        {1, 5, false, "0:text", "out=1:int:9", CALL(r = a.desktop->GetQBCellHasOutput(B(), n); return Join(n)), "9"},
        {1, 6, false, "0:text", "out=1:bool:true",
         CALL(r = a.desktop->GetQBCellRequiresUserInput(B(), f); return Join(f)), "true"},
        {1, 8, true, "", "", CALL(r = a.desktop->OnDoneUsingDesktopForDataIntegration(); return ""), ""},
        {1, 9, false, "0:text", "", CALL(r = a.desktop->SaveDesktopProject(T); return ""), ""},
        {1, 10, false, "0:text 1:text 2:text", "out=3:bool:true",
         CALL(r = a.desktop->IsOKtoRunQBCmd(T, B(), B(), f); return Join(f)), "true"},
        {1, 11, true, "0:text", "", CALL(r = a.desktop->RunInterruptCmd(B()); return ""), ""},
        {1, 12, false, "0:text", "", CALL(r = a.desktop->AnalyzeVXSetup(B()); return ""), ""},
        {1, 13, false, "0:text", "", CALL(r = a.desktop->DumpDesktopProjectDataForTest(B()); return ""), ""},
        {1, 14, false, "0:text", "", CALL(r = a.desktop->ProcessDataIntegrationCommandLine(B()); return ""), ""},
        {1, 15, false, "", "", CALL(r = a.desktop->BringWindowToForeground(); return ""), ""},
        {1, 16, false, "0:text", "", CALL(r = a.desktop->RunDesktopScriptCmd(T); return ""), ""},
        {1, 17, false, "0:text", "", CALL(r = a.desktop->RunDesktopScriptFile(B()); return ""), ""},
        {1, 18, false, "0:text", "out=1:bool:true",
         CALL(r = a.desktop->DoesDesktopProjectContainsUnsavedChanges(T, f); return Join(f)), "true"},
        {1, 19, false, "", "out=0:block:Sys", CALL(r = a.desktop->GetQBSystemList(ob); return Join(ob)), "Sys/Sys"},
        {1, 20, false, "0:text", "", CALL(r = a.desktop->SetupDesktopProjectInQBEnv(B()); return ""), ""},
        {1, 21, false, "0:text", "", CALL(r = a.desktop->ImportDesignPts(B()); return ""), ""},
        {1, 22, false, "0:text", "", CALL(r = a.desktop->LocalSaveDesktopProject(T); return ""), ""},
        {1, 23, false, "0:text", "", CALL(r = a.desktop->SynchronizeDesktopToQuobel(B()); return ""), ""},
        {1, 24, false, "0:text", "out=1:bool:true",
         CALL(r = a.desktop->IsDesktopVersionCompatible(T, f); return Join(f)), "true"},
        {1, 25, false, "0:text 1:text 2:text", "out=3:block:X out=4:bool:true",
         CALL(r = a.desktop->RetrieveTransferData(B(), T, B(), ob, f); return Join(ob, f)), "X/X,true"},
        {1, 26, false, "0:text 1:text 2:text", "out=3:block:X out=4:bool:true",
         CALL(r = a.desktop->OnRefreshTransferData(B(), B(), B(), ob, f); return Join(ob, f)), "X/X,true"},
        {1, 27, false, "0:text 1:text 2:text", "out=3:block:X out=4:bool:true",
         CALL(r = a.desktop->OnAcquireTransferDataConnection(B(), B(), B(), ob, f); return Join(ob, f)), "X/X,true"},
        {1, 28, false, "0:text 1:text 2:text", "out=3:block:X out=4:bool:true",
         CALL(r = a.desktop->OnReleaseTransferDataConnection(B(), B(), B(), ob, f); return Join(ob, f)), "X/X,true"},
        {1, 29, false, "0:text", "out=1:text:a out=2:text:b out=3:text:c out=4:text:d",
         CALL(r = a.desktop->GetCOMInterfacesForQBSystem(T, s1, s2, s3, s4); return Join(s1, s2, s3, s4)),
         "a,b,c,d"},
        {1, 30, false, "0:text", "out=1:bool:true",
         CALL(r = a.desktop->ReleaseKestroQBSystem(T, f); return Join(f)), "true"},
        {1, 31, false, "0:text 1:text", "", CALL(r = a.desktop->SaveAsDesktopProject(T, T); return ""), ""},
        {1, 32, false, "0:text 1:text", "", CALL(r = a.desktop->ExportDesignPoint(T, B()); return ""), ""},
        {1, 33, false, "0:text", "", CALL(r = a.desktop->SynchronizeToQuobel(B()); return ""), ""},
        {1, 34, false, "0:text 1:text", "", CALL(r = a.desktop->RefreshCurrentDesignPoint(T, B()); return ""), ""},
        {1, 35, false, "0:text 1:int", "", CALL(r = a.desktop->EndUpdateDesignPoints(T, 7); return ""), ""},
        {1, 36, false, "", "out=0:text:7", CALL(r = a.desktop->GetDesktopInterfaceVersionNumber(s1); return S(s1)),
         "7"},
        {1, 37, false, "0:text 1:text", "out=2:block:Ref",
         CALL(r = a.desktop->GetEditorKestroCOMInterface(T, T, ob); return Join(ob)), "Ref/Ref"},
        {1, 38, false, "0:text", "out=1:block:Y out=2:bool:true",
         CALL(r = a.desktop->PrepareDesktopForLargeScaleXSV(B(), ob, f); return Join(ob, f)), "Y/Y,true"},
        {1, 39, false, "0:text", "out=1:bool:true",
         CALL(r = a.desktop->AnalyzeParametricSetupForLargeScaleXSV(B(), f); return Join(f)), "true"},
        {1, 40, false, "0:text 1:text", "out=2:text:z",
         CALL(r = a.desktop->RunDesktopScriptCmd2(T, T, s1); return S(s1)), "z"},
        {1, 41, false, "0:text 1:text", "out=2:text:g", CALL(r = a.desktop->GenericCommand(T, T, s1); return S(s1)),
         "g"},
        {1, 42, false, "0:text", "", CALL(r = a.desktop->SetQBScriptJournalLanguage(T); return ""), ""},
        {1, 43, false, "0:text", "out=1:block:F", CALL(r = a.desktop->GetFeedbackDeltas(B(), ob); return Join(ob)),
         "F/F"},
        {2, 1, false, "0:text", "out=1:bool:true",
         CALL(r = a.background->LockUserInteractionWithDesktop(B(), f); return Join(f)), "true"},
        {2, 2, false, "", "", CALL(r = a.background->UnlockUserInteractionWithDesktop(); return ""), ""},
        {2, 3, false, "", "out=0:int:2", CALL(r = a.background->GetExclusivityMode(n); return Join(n)), "2"},
        {2, 4, false, "0:int", "out=1:block:M out=2:int:5",
         CALL(r = a.background->GetMonitoringMessages(3, ob, m); return Join(ob, m)), "M/M,5"},
        {2, 5, false, "0:int", "out=1:block:M out=2:int:5",
         CALL(r = a.background->GetMonitoringProgressMessages(3, ob, m); return Join(ob, m)), "M/M,5"},
        {2, 6, false, "", "out=0:block:H", CALL(r = a.background->GetMonitoringHeaders(ob); return Join(ob)), "H/H"},
        {2, 7, false, "", "out=0:block:G", CALL(r = a.background->GetMonitoringGraphicalProgress(ob); return Join(ob)),
         "G/G"},
        {2, 8, false, "0:int", "out=1:block:M out=2:int:5",
         CALL(r = a.background->GetMonitoringProfileMessages(3, ob, m); return Join(ob, m)), "M/M,5"},
        {2, 9, false, "0:int", "out=1:block:M out=2:int:5",
         CALL(r = a.background->GetMonitoringConvergenceMessages(3, ob, m); return Join(ob, m)), "M/M,5"},
        {2, 10, false, "0:int", "out=1:block:M out=2:int:5",
         CALL(r = a.background->GetMonitoringSweptVariableMessages(3, ob, m); return Join(ob, m)), "M/M,5"},
    };
    // Each behaviour line is "object id result=100+id" plus the row's outs, e.g. "1 5 result=105
    // out=1:int:9".
    std::vector<std::string> behaviour;
    for (const Row& row : rows)
        behaviour.push_back(std::to_string(row.object) + " " + std::to_string(row.id) +
                            " result=" + std::to_string(100 + row.id) + " " + row.outs);
    // All behaviour is written before the desktop starts, since the child reads the file at
    // start-up.
    StartDesktop(behaviour);

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE("interface " + std::to_string(row.object) + " method " + std::to_string(row.id));
        // Sentinel, so a call that never assigned r cannot pass as 0 or as 100+id.
        int r = -99;
        // Two-way example: GetQBCellHasOutput must return 105 and set n to 9, stored as "9".
        const std::string stored = row.call(api, r);
        // A one-way method gives the send's code; the desktop's result never
        // comes back.
        EXPECT_EQ(row.oneWay ? 0 : static_cast<int>(100 + row.id), r);
        EXPECT_EQ(row.stored, stored);
        // One-way requests may not have reached the desktop when the call returns, hence the wait
        // for i + 1 lines.
        const std::vector<Request> trace = TraceOf(i + 1);
        // An exact count proves each call sent exactly one request.
        ASSERT_EQ(i + 1, trace.size());
        EXPECT_EQ(row.object, trace[i].object);
        EXPECT_EQ(row.id, trace[i].method);
        EXPECT_EQ(row.kinds, Kinds(trace[i].text));
    }
    // The integer of EndUpdateDesignPoints and the block text of a block
    // argument as the desktop received them.
    for (const Request& q : Trace()) {
        io::CBlock request;
        ASSERT_TRUE(request.Unpack(q.text));
        if (q.object == 1 && q.method == 35) {
            // Key "1" must unpack as an int, not as text holding "7".
            EXPECT_EQ(7, request.GetInt("1", -1));
        }
        if (q.object == 1 && q.method == 3) {
            io::CBlock sent;
            // SaveProject's key "0" is the packed text of B(), which unpacks back into the "In"
            // block.
            ASSERT_TRUE(sent.Unpack(request.GetText("0")));
            EXPECT_EQ("In", sent.Name());
            EXPECT_EQ("v", sent.GetText("k"));
        }
    }
}

TEST_F(DesktopProxyTest, InterfaceArgumentsAndTheGeometryInterface)
{
    // Only the geometry object's method 3 gets a behaviour: result 4 with "mm" under key 0.
    StartDesktop({"3 3 result=4 out=0:text:mm"});
    KestroCOMObject<QBProxyForDesktop3>* host = nullptr;
    KestroCOMObject<QBProxyGUIOperationsForDesktop>* gui = nullptr;
    // Local objects handed to the desktop as interface arguments; they are released by hand at the
    // end of the test.
    ASSERT_EQ(0, KestroCOMObject<QBProxyForDesktop3>::CreateInstance(&host));
    ASSERT_EQ(0, KestroCOMObject<QBProxyGUIOperationsForDesktop>::CreateInstance(&gui));
    EXPECT_EQ(0, api.desktop->SetQBProxyInterfaces(host, gui));
    EXPECT_EQ(0, api.desktop->SetQBProxyInterfaces(nullptr, gui));

    // Id 37 without a behaviour: the desktop hands out its geometry object.
    io::CBlock reference;
    EXPECT_EQ(0, api.desktop->GetEditorKestroCOMInterface("System1", GEOMETRY_FACTORY_NAME, reference));
    IKestroCOMUnknown* unknown = nullptr;
    ASSERT_EQ(0, KestroCOM::UnMarshallBlockToInterface(&unknown, reference));
    IGeometryInterfaceForCADPlugIn* geometry = nullptr;
    ASSERT_TRUE(unknown->GetInterfaceForEdit(&geometry));
    AString units("old");
    EXPECT_EQ(4, geometry->GetUnits(units));
    EXPECT_EQ("mm", units);
    // The geometry proxy reports interface ID 1 under the geometry factory name.
    EXPECT_EQ(1, unknown->GetInterfaceID());
    EXPECT_EQ(GEOMETRY_FACTORY_NAME, unknown->GetFactoryInterfaceID());
    KestroCOM::ReleaseInstance(unknown);

    const std::vector<Request> trace = TraceOf(4);
    ASSERT_EQ(4u, trace.size());
    EXPECT_EQ("0:block 1:block", Kinds(trace[0].text));
    EXPECT_EQ("1:block", Kinds(trace[1].text));
    io::CBlock request;
    ASSERT_TRUE(request.Unpack(trace[0].text));
    // Both lookups are guarded, so a missing "0" or "Marshall" block fails the assertion below
    // instead of dereferencing null.
    const io::CBlock* marshall = request.FindBlock("0") ? request.FindBlock("0")->FindBlock("Marshall") : nullptr;
    ASSERT_NE(nullptr, marshall);
    EXPECT_EQ(1, marshall->GetInt("InterfaceID", -1));
    // The host object travels as a reference under this stub factory name.
    EXPECT_EQ("QbProxyForDeskrelayStubFactory3", marshall->GetText("FactoryIntID"));
    EXPECT_EQ("0:text 1:text", Kinds(trace[2].text));
    EXPECT_EQ(3, trace[3].object);
    EXPECT_EQ(3u, trace[3].method);

    // An object is deleted only when releasing its stub reports kClosed.
    for (auto* object : {static_cast<IKestroCOMUnknown*>(host), static_cast<IKestroCOMUnknown*>(gui)})
        if (KestroCOM::ReleaseStubInstance(object, false) == KestroCOM::kClosed)
            delete object;
}

TEST_F(DesktopProxyTest, IdentityAndFactories)
{
    // An empty behaviour file suffices: this test sends no requests.
    StartDesktop({});
    EXPECT_EQ(1, mainUnknown->GetInterfaceID());
    EXPECT_EQ(2, backgroundUnknown->GetInterfaceID());
    EXPECT_EQ(DESKTOP_FACTORY_NAME, backgroundUnknown->GetFactoryInterfaceID());
    // For each factory, an interface ID for which it builds no proxy.
    struct Case {
        const char* factory;
        int interfaceID, proxy;
    } cases[] = {{DESKTOP_FACTORY_NAME, 3, KestroCOM::kErrNotProxy},
                 {GEOMETRY_FACTORY_NAME, 2, KestroCOM::kErrNotProxy}};
    for (const Case& c : cases) {
        IKestroCOMUnknown* factoryUnknown = nullptr;
        // at() throws if the factory name is not registered, which fails the test.
        ASSERT_EQ(0, GetKestroCOMProxyStubFactoryCreatorMap().at(c.factory)(&factoryUnknown));
        auto* factory = dynamic_cast<IKestroCOMProxyStubFactory*>(factoryUnknown);
        ASSERT_NE(nullptr, factory);
        IKestroCOMUnknown* out = nullptr;
        // A refused proxy must leave out null.
        EXPECT_EQ(c.proxy, factory->CreateProxy(&out, c.interfaceID, io::CBlock()));
        EXPECT_EQ(nullptr, out);
        // Neither factory creates a stub for ID 1 or 2.
        for (int id : {1, 2})
            EXPECT_EQ(KestroCOM::kErrNotStub, factory->CreateStub(&out, id, io::CBlock())) << c.factory;
        // The creator's instance belongs to the test, which deletes it directly.
        delete factoryUnknown;
    }
}

TEST_F(DesktopProxyTest, RepliesWithoutAResultLeaveOutValuesAlone)
{
    // Method 5's reply has no result but still lists an out-value; method 6 gets an empty reply;
    // method 24 gets result 3 with its out-value.
    StartDesktop({"1 5 noresult out=1:int:9", "1 6 empty", "1 24 result=3 out=1:bool:true"});
    int n = -1;
    bool f = false;
    // kErrNoResult, and n stays -1 even though the reply carried out=1:int:9.
    EXPECT_EQ(KestroCOM::kErrNoResult, api.desktop->GetQBCellHasOutput(B(), n));
    EXPECT_EQ(-1, n);
    EXPECT_EQ(KestroCOM::kErrNoResult, api.desktop->GetQBCellRequiresUserInput(B(), f));
    EXPECT_FALSE(f);
    // A non-zero result still brings its out-values.
    EXPECT_EQ(3, api.desktop->IsDesktopVersionCompatible("18", f));
    EXPECT_TRUE(f);
}

TEST_F(DesktopProxyTest, DesktopThatDiesMidCallFailsEveryLaterCall)
{
    // The desktop process ends when it receives method 5, in the middle of that call.
    StartDesktop({"1 5 exit"});
    int n = -1;
    const auto start = std::chrono::steady_clock::now();
    // The lost peer must give kErrTransport, not a hang or a stale value.
    EXPECT_EQ(KestroCOM::kErrTransport, api.desktop->GetQBCellHasOutput(B(), n));
    // A call that the desktop's end does not fail waits for the 60 s proxy
    // time-out: far above 10 s, which covers a loaded sanitizer build and
    // the second ThreadSanitizer sleeps in a process's exit (atexit_sleep_ms)
    // before the kernel closes the desktop's socket.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The failed call leaves its out-value untouched.
    EXPECT_EQ(-1, n);
    bool f = false;
    // The connection stays broken: a later call to a different method fails the same way.
    EXPECT_EQ(KestroCOM::kErrTransport, api.desktop->IsDesktopVersionCompatible("18", f));
    EXPECT_FALSE(f);
    // The desktop's exit status is expected to be 7.
    EXPECT_EQ(7, desktop.Wait(20000));
}

// ---- The host-side proxies ------------------------------------------------
// A host-side proxy pointed at one of the test desktop's raw objects (the
// reference's factory name changed): the desktop traces what the proxy sends
// and answers as its behaviour file says.

namespace {

// Builds a host-side proxy on the desktop's object 1 (main) or any other number (background) by
// rewriting the reference's factory name before unmarshalling it. Returns null when the parameters
// are unreadable, the reference lacks a "Marshall" block, or unmarshalling fails.
IKestroCOMUnknown* HostSideProxyOnDesktopObject(const std::string& parametersFile, int object)
{
    std::ifstream in(parametersFile);
    std::stringstream text;
    text << in.rdbuf();
    CQBToDesktopConnectionParameters parameters;
    if (!parameters.Unpack(text.str()))
        return nullptr;
    io::CBlock reference;
    if (object == 1)
        parameters.GetDesktopStubBlock(reference);
    else
        parameters.GetDesktopBackgroundObjStubBlock(reference);
    // FindBlock points into reference, so the SetText below edits the reference in place.
    io::CBlock* marshall = reference.FindBlock("Marshall");
    if (!marshall)
        return nullptr;
    marshall->SetText("FactoryIntID", QB_PROXY_FACTORY_NAME);
    IKestroCOMUnknown* unknown = nullptr;
    return KestroCOM::UnMarshallBlockToInterface(&unknown, reference) == 0 ? unknown : nullptr;
}

using Lines = std::vector<std::string>;

// The two host-side interfaces: desktop3 sits on the desktop's main object, gui on its background
// object.
struct HostSideApi {
    IQBProxyForDesktop3* desktop3 = nullptr;
    IQBProxyGUIOperationsForDesktop* gui = nullptr;
};

}  // namespace

TEST_F(DesktopProxyTest, HostSideProxiesSendTheKeysOfTheirTables)
{
    // Every reply carries result 9: a one-way method that waited for it
    // would return 9 instead of its send's 0.
    std::vector<std::string> behaviour;
    // Behaviour entries 0 to 16 are object 1, ids 1 to 17, so entry k is id k + 1.
    for (int id = 1; id <= 17; ++id)
        behaviour.push_back("1 " + std::to_string(id) + " result=9");
    // Must run before the object 2 lines are appended, while back() is still id 17 (VerifyMode).
    behaviour.back() += " out=2:text:ok";
    // Entry 1 is id 2, entry 13 is id 14 and entry 14 is id 15.
    behaviour[1] += " out=3:bool:true out=4:block:R";
    behaviour[13] += " out=1:text:7";
    behaviour[14] += " out=3:text:answer";
    for (int id = 1; id <= 6; ++id)
        behaviour.push_back("2 " + std::to_string(id) + " result=9");
    // Object 2's lines start at entry 17, so entry 17 + 2 is id 3 and entry 17 + 3 is id 4.
    behaviour[17 + 2] += " out=2:block:Systems";
    behaviour[17 + 3] += " out=2:text:a out=3:text:b out=4:text:c out=5:text:d out=6:bool:true";
    StartDesktop(behaviour);
    // Both proxies read the same parameters file the desktop wrote at start-up.
    IKestroCOMUnknown* unknown1 = HostSideProxyOnDesktopObject(dir / "parameters", 1);
    IKestroCOMUnknown* unknown2 = HostSideProxyOnDesktopObject(dir / "parameters", 2);
    ASSERT_NE(nullptr, unknown1);
    ASSERT_NE(nullptr, unknown2);
    // Confirms the rewritten factory name was used when unmarshalling.
    EXPECT_EQ(QB_PROXY_FACTORY_NAME, unknown1->GetFactoryInterfaceID());
    HostSideApi h;
    ASSERT_TRUE(unknown1->GetInterfaceForEdit(&h.desktop3));
    ASSERT_TRUE(unknown2->GetInterfaceForEdit(&h.gui));

    io::CBlock ob;
    AString s1("old"), s2("old"), s3("old"), s4("old");
    bool f = false;
    struct HostRow {
        int object;
        unsigned id;
        int result;
        const char* kinds;
        std::function<std::string()> call;
        const char* stored;
    };
#define HCALL(expr) [&]() -> std::string { expr; }
    // Shared by every HCALL lambda; reset to -100 before each row so a call that never set it
    // stands out.
    int r = 0;
    // Result 0 marks the one-way rows (ids 5, 10, 16 and gui ids 1, 2, 5, 6); the others return
    // the behaviour's 9. Out-only arguments send no key, as in VerifyMode's "0:int 1:text".
    const std::vector<HostRow> rows = {
        {1, 1, 9, "0:text 1:text 2:text", HCALL(r = h.desktop3->SetQBCellStateInfo("opv", T, B()); return ""), ""},
        {1, 2, 9, "0:text 1:text 2:text",
         HCALL(r = h.desktop3->OnNewDesktopDesignCreated("c", B(), T, f, ob); return Join(f, ob)), "true,R/R"},
        {1, 3, 9, "0:text 1:text 2:text", HCALL(r = h.desktop3->OnVXSetupsEdited("c", T, B()); return ""), ""},
        {1, 4, 9, "0:text 1:text", HCALL(r = h.desktop3->OnVXSetupAnalysisComplete("c", B()); return ""), ""},
        {1, 5, 0, "0:text 1:text", HCALL(r = h.desktop3->AddKestroMessages("c", B()); return ""), ""},
        {1, 6, 9, "0:text 1:text", HCALL(r = h.desktop3->MoveFileToBackup("c", T); return ""), ""},
        {1, 7, 9, "0:text 1:text", HCALL(r = h.desktop3->MoveDirToBackup("c", T); return ""), ""},
        {1, 8, 9, "0:text 1:text", HCALL(r = h.desktop3->CopyFileToBackup("c", T); return ""), ""},
        {1, 9, 9, "0:text 1:text", HCALL(r = h.desktop3->CopyDirToBackup("c", T); return ""), ""},
        {1, 10, 0, "0:text 1:text", HCALL(r = h.desktop3->AddProgressMessage("c", B()); return ""), ""},
        {1, 11, 9, "0:text 1:text", HCALL(r = h.desktop3->SignalQBProjectSaveNeeded("c", T); return ""), ""},
        {1, 12, 9, "0:text 1:text 2:text 3:text",
         HCALL(r = h.desktop3->RecordDesktopScriptCmd("c", T, T, T); return ""), ""},
        {1, 13, 9, "0:text 1:text 2:text", HCALL(r = h.desktop3->SetSourceQBSystemInfo("c", T, B()); return ""), ""},
        {1, 14, 9, "0:text", HCALL(r = h.desktop3->GetProxyInterfaceVersionNumber("c", s1); return S(s1)), "7"},
        {1, 15, 9, "0:text 1:text 2:text", HCALL(r = h.desktop3->RunSingleQuery("c", T, T, s2); return S(s2)),
         "answer"},
        {1, 16, 0, "0:text 1:text 2:text", HCALL(r = h.desktop3->PostGenericCommand("c", T, T); return ""), ""},
        {1, 17, 9, "0:int 1:text", HCALL(r = h.desktop3->VerifyMode(7, T, s3); return S(s3)), "ok"},
        {2, 1, 0, "", HCALL(r = h.gui->SaveQBProject(); return ""), ""},
        {2, 2, 0, "0:text", HCALL(r = h.gui->CloseDesktop(T); return ""), ""},
        {2, 3, 9, "0:text 1:text", HCALL(r = h.gui->GetAvailableKestroSystems("c", T, ob); return Join(ob)),
         "Systems/Systems"},
        {2, 4, 9, "0:text 1:bool",
         HCALL(s1 = s2 = s3 = s4 = "old"; f = false;
               r = h.gui->CoCreateKestroSystemCOMInterfaces(T, true, s1, s2, s3, s4, f);
               return Join(s1, s2, s3, s4, f)),
         "a,b,c,d,true"},
        {2, 5, 0, "0:text", HCALL(r = h.gui->ReleaseKestroQBSystem(T); return ""), ""},
        {2, 6, 0, "0:text 1:text 2:text 3:bool", HCALL(r = h.gui->RefreshQBSystemComponent(T, T, T, true); return ""),
         ""},
    };
#undef HCALL
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::to_string(rows[i].object) + "/" + std::to_string(rows[i].id));
        r = -100;
        EXPECT_EQ(rows[i].stored, rows[i].call());
        EXPECT_EQ(rows[i].result, r);
        // One-way requests are in the trace once they arrived.
        const std::vector<Request> trace = TraceOf(i + 1);
        ASSERT_EQ(i + 1, trace.size());
        EXPECT_EQ(rows[i].object, trace[i].object);
        EXPECT_EQ(rows[i].id, trace[i].method);
        EXPECT_EQ(rows[i].kinds, Kinds(trace[i].text));
    }
    // The mode travels as the integer it is.
    io::CBlock verify;
    ASSERT_TRUE(verify.Unpack(Trace()[16].text));
    EXPECT_EQ(7, verify.GetInt("0", -1));
    // Both proxies came from unmarshalling here, so the test releases them itself.
    for (IKestroCOMUnknown* u : {unknown1, unknown2})
        KestroCOM::ReleaseInstance(u);
}

// The script command "callback ..." makes the desktop call the objects the
// bridge handed over, through the bridge's proxies.
TEST_F(DesktopProxyTest, DesktopCallsBackThroughTheHandedOverObjects)
{
    // No behaviour is needed: the script commands answer with their default result, and every
    // callback's outcome goes to the trace as "callback\t..." lines.
    StartDesktop({});
    KestroCOMObject<QBProxyForDesktop3>* host = nullptr;
    KestroCOMObject<QBProxyGUIOperationsForDesktop>* gui = nullptr;
    ASSERT_EQ(0, KestroCOMObject<QBProxyForDesktop3>::CreateInstance(&host));
    ASSERT_EQ(0, KestroCOMObject<QBProxyGUIOperationsForDesktop>::CreateInstance(&gui));
    // Sent before any objects are handed over, so the desktop has nothing to call and journals "no
    // reference".
    EXPECT_EQ(0, api.desktop->RunDesktopScriptCmd("callback\t1\tGetProxyInterfaceVersionNumber\topv"));
    EXPECT_EQ(0, api.desktop->SetQBProxyInterfaces(host, gui));
    EXPECT_EQ(0, api.desktop->RunDesktopScriptCmd("callback\t1\tGetProxyInterfaceVersionNumber\topv"));
    EXPECT_EQ(0, api.desktop->RunDesktopScriptCmd("callback\t1\tVerifyMode\t3\tx"));
    // Each script command returns 0 even when the callback inside it fails; only the journal shows
    // the callback's result.
    EXPECT_EQ(0, api.desktop->RunDesktopScriptCmd("callback\t2\t7"));
    EXPECT_EQ(0, api.desktop->RunDesktopScriptCmd("callback\t2\tCoCreateKestroSystemCOMInterfaces\tnone\tfalse"));
    // Trace lines that start with "callback\t" have that nine-character prefix stripped, leaving
    // the journal entries in the order the commands ran.
    Lines journal;
    for (const std::string& l : kclaunch::ReadLines(dir / "trace"))
        if (l.rfind("callback\t", 0) == 0)
            journal.push_back(l.substr(9));
    EXPECT_EQ((Lines{"no reference", "result=0", "out1=7", "result=0", "out2=", "result=-3", "result=1", "out2=",
                     "out3=", "out4=", "out5=", "out6=false"}),
              journal);
    // Same conditional clean-up as in the interface-argument test: delete only when the stub
    // release reports kClosed.
    for (auto* object : {static_cast<IKestroCOMUnknown*>(host), static_cast<IKestroCOMUnknown*>(gui)})
        if (KestroCOM::ReleaseStubInstance(object, false) == KestroCOM::kClosed)
            delete object;
}
