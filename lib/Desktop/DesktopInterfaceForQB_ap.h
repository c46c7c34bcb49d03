/*
 * Declares two remote interfaces, each with a numeric id for every method, and the calling-side
 * proxy classes that implement them. Each enum lists its methods in the same order as the pure
 * virtuals and numbers them by position from a fixed start. Each proxy override, defined in
 * DesktopInterfaceForQB_ap.cpp, sends its arguments under the matching id through Sync or OneWay.
 * DesktopInterfaceForQB_acf.cpp registers the two proxies under the factory name below with ids 1
 * and 2. A new method therefore needs an enumerator, a pure virtual, a proxy override and a
 * forwarder, kept in step.
 */
#pragma once
// The desktop's interfaces as the bridge calls them: the main command
// interface and the background object (factory
// "DesktopInterfaceForQBProxyStubFactory", interface ids 1 and 2), with
// their client proxies. The objects themselves live in the desktop process.
#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "DeskrelayExport.h"
#include "KestroCOMInterfaceSupport.h"

// This matches the factory class's own name in DesktopInterfaceForQB_acf.cpp. That file passes it
// to KESTROCOM_FACTORY and to both KESTROCOM_PROXY lines, so changing it here changes the name all
// three use.
#define DESKTOP_FACTORY_NAME "DesktopInterfaceForQBProxyStubFactory"

// Only pointers to these types appear in this header, so incomplete declarations suffice.
// DesktopInterfaceForQB_ap.cpp includes their full headers.
class IQBProxyForDesktop3;
class IQBProxyGUIOperationsForDesktop;

// The earlier host-side interface that RunQBCommand still names.
class DESKRELAY_API IQBProxyForDesktop : public virtual IKestroCOMUnknown {
public:
    // The class declares no methods of its own beyond this destructor.
    ~IQBProxyForDesktop() override = default;
};

// The base is virtual, as it is for IQBProxyForDesktop and IDesktopBackgroundObj, so a class
// inheriting several of these interfaces holds a single IKestroCOMUnknown subobject.
class DESKRELAY_API IDesktopInterfaceForQB : public virtual IKestroCOMUnknown {
public:
    // Method ids; one-way: kRunQBCommand, kOnDoneUsingDesktop,
    // kOnDoneUsingDesktopForDataIntegration, kRunInterruptCmd.
    enum Method : unsigned {
        // Each later enumerator is one more than the one before: kSaveProject is 3,
        // kIsOKtoRunQBCmd is 10, and kGetFeedbackDeltas, the 42nd name, is 43. Inserting or
        // reordering a name renumbers every id after it, so new ids belong at the end of the list.
        kRunQBCommand = 2, kSaveProject, kOnDoneUsingDesktop, kGetQBCellHasOutput, kGetQBCellRequiresUserInput,
        kSetQBProxyInterfaces, kOnDoneUsingDesktopForDataIntegration, kSaveDesktopProject, kIsOKtoRunQBCmd,
        kRunInterruptCmd, kAnalyzeVXSetup, kDumpDesktopProjectDataForTest, kProcessDataIntegrationCommandLine,
        kBringWindowToForeground, kRunDesktopScriptCmd, kRunDesktopScriptFile,
        kDoesDesktopProjectContainsUnsavedChanges, kGetQBSystemList, kSetupDesktopProjectInQBEnv, kImportDesignPts,
        kLocalSaveDesktopProject, kSynchronizeDesktopToQuobel, kIsDesktopVersionCompatible, kRetrieveTransferData,
        kOnRefreshTransferData, kOnAcquireTransferDataConnection, kOnReleaseTransferDataConnection,
        kGetCOMInterfacesForQBSystem, kReleaseKestroQBSystem, kSaveAsDesktopProject, kExportDesignPoint,
        kSynchronizeToQuobel, kRefreshCurrentDesignPoint, kEndUpdateDesignPoints, kGetDesktopInterfaceVersionNumber,
        kGetEditorKestroCOMInterface, kPrepareDesktopForLargeScaleXSV, kAnalyzeParametricSetupForLargeScaleXSV,
        kRunDesktopScriptCmd2, kGenericCommand, kSetQBScriptJournalLanguage, kGetFeedbackDeltas,
    };
    ~IDesktopInterfaceForQB() override = default;
    // The proxy sends this one with OneWay. Its inputs are the host proxy pointer and the command
    // block, and its int is whatever OneWay returns.
    virtual int RunQBCommand(IQBProxyForDesktop* proxy, const io::CBlock& command) = 0;
    virtual int SaveProject(const io::CBlock& b) = 0;
    virtual int OnDoneUsingDesktop(const io::CBlock& b) = 0;
    // hasOutput is an int, while the other yes/no results in this interface are bool.
    virtual int GetQBCellHasOutput(const io::CBlock& b, int& hasOutput) = 0;
    virtual int GetQBCellRequiresUserInput(const io::CBlock& b, bool& requires) = 0;
    // Both arguments are raw pointers to the forward-declared types, and the declaration states
    // nothing about their ownership.
    virtual int SetQBProxyInterfaces(IQBProxyForDesktop3* proxy, IQBProxyGUIOperationsForDesktop* gui) = 0;
    virtual int OnDoneUsingDesktopForDataIntegration() = 0;
    virtual int SaveDesktopProject(const AString& path) = 0;
    virtual int IsOKtoRunQBCmd(const AString& cmd, const io::CBlock& a, const io::CBlock& b, bool& ok) = 0;
    virtual int RunInterruptCmd(const io::CBlock& b) = 0;
    virtual int AnalyzeVXSetup(const io::CBlock& b) = 0;
    virtual int DumpDesktopProjectDataForTest(const io::CBlock& b) = 0;
    virtual int ProcessDataIntegrationCommandLine(const io::CBlock& b) = 0;
    virtual int BringWindowToForeground() = 0;
    virtual int RunDesktopScriptCmd(const AString& cmd) = 0;
    virtual int RunDesktopScriptFile(const io::CBlock& b) = 0;
    virtual int DoesDesktopProjectContainsUnsavedChanges(const AString& project, bool& unsaved) = 0;
    virtual int GetQBSystemList(io::CBlock& list) = 0;
    virtual int SetupDesktopProjectInQBEnv(const io::CBlock& b) = 0;
    virtual int ImportDesignPts(const io::CBlock& b) = 0;
    virtual int LocalSaveDesktopProject(const AString& path) = 0;
    virtual int SynchronizeDesktopToQuobel(const io::CBlock& b) = 0;
    virtual int IsDesktopVersionCompatible(const AString& version, bool& compatible) = 0;
    // The four transfer-data methods all end with the same result pair, out and ok. Only
    // RetrieveTransferData has a text among its inputs.
    virtual int RetrieveTransferData(const io::CBlock& a, const AString& t, const io::CBlock& b, io::CBlock& out,
                                     bool& ok) = 0;
    virtual int OnRefreshTransferData(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c, io::CBlock& out,
                                      bool& ok) = 0;
    virtual int OnAcquireTransferDataConnection(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c,
                                                io::CBlock& out, bool& ok) = 0;
    virtual int OnReleaseTransferDataConnection(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c,
                                                io::CBlock& out, bool& ok) = 0;
    // These four text results are filled in the order the proxy lists them in Out.
    virtual int GetCOMInterfacesForQBSystem(const AString& system, AString& a, AString& b, AString& c,
                                            AString& d) = 0;
    virtual int ReleaseKestroQBSystem(const AString& system, bool& released) = 0;
    virtual int SaveAsDesktopProject(const AString& from, const AString& to) = 0;
    virtual int ExportDesignPoint(const AString& name, const io::CBlock& b) = 0;
    virtual int SynchronizeToQuobel(const io::CBlock& b) = 0;
    virtual int RefreshCurrentDesignPoint(const AString& name, const io::CBlock& b) = 0;
    // count is an input, not a result.
    virtual int EndUpdateDesignPoints(const AString& name, int count) = 0;
    // There are no inputs; version is the only result.
    virtual int GetDesktopInterfaceVersionNumber(AString& version) = 0;
    virtual int GetEditorKestroCOMInterface(const AString& systemID, const AString& factory, io::CBlock& ref) = 0;
    virtual int PrepareDesktopForLargeScaleXSV(const io::CBlock& in, io::CBlock& out, bool& ok) = 0;
    virtual int AnalyzeParametricSetupForLargeScaleXSV(const io::CBlock& in, bool& ok) = 0;
    virtual int RunDesktopScriptCmd2(const AString& a, const AString& b, AString& out) = 0;
    virtual int GenericCommand(const AString& a, const AString& b, AString& out) = 0;
    virtual int SetQBScriptJournalLanguage(const AString& language) = 0;
    virtual int GetFeedbackDeltas(const io::CBlock& in, io::CBlock& out) = 0;
};

// This second interface is registered under id 2 in DesktopInterfaceForQB_acf.cpp. Its method ids
// restart at 1, so they overlap the numbers of the first interface.
class DESKRELAY_API IDesktopBackgroundObj : public virtual IKestroCOMUnknown {
public:
    enum Method : unsigned {
        // The same positional rule applies here: kLockUserInteractionWithDesktop is 1 and
        // kGetMonitoringSweptVariableMessages, the tenth name, is 10.
        kLockUserInteractionWithDesktop = 1, kUnlockUserInteractionWithDesktop, kGetExclusivityMode,
        kGetMonitoringMessages, kGetMonitoringProgressMessages, kGetMonitoringHeaders,
        kGetMonitoringGraphicalProgress, kGetMonitoringProfileMessages, kGetMonitoringConvergenceMessages,
        kGetMonitoringSweptVariableMessages,
    };
    ~IDesktopBackgroundObj() override = default;
    // context is the input and granted is the only result.
    virtual int LockUserInteractionWithDesktop(const io::CBlock& context, bool& granted) = 0;
    virtual int UnlockUserInteractionWithDesktop() = 0;
    virtual int GetExclusivityMode(int& mode) = 0;
    // This and the four other message getters take from as input and give messages and next as
    // results.
    virtual int GetMonitoringMessages(int from, io::CBlock& messages, int& next) = 0;
    virtual int GetMonitoringProgressMessages(int from, io::CBlock& messages, int& next) = 0;
    // GetMonitoringHeaders and GetMonitoringGraphicalProgress take no input.
    virtual int GetMonitoringHeaders(io::CBlock& headers) = 0;
    virtual int GetMonitoringGraphicalProgress(io::CBlock& progress) = 0;
    virtual int GetMonitoringProfileMessages(int from, io::CBlock& messages, int& next) = 0;
    virtual int GetMonitoringConvergenceMessages(int from, io::CBlock& messages, int& next) = 0;
    virtual int GetMonitoringSweptVariableMessages(int from, io::CBlock& messages, int& next) = 0;
};

// This class implements every IDesktopInterfaceForQB method by forwarding. It also derives from
// KestroCOMProxy and KestroCOMInstanceCreator with itself as the argument, the same self-argument
// pattern the factory class in DesktopInterfaceForQB_acf.cpp uses.
class DESKRELAY_API DesktopInterfaceForQBProxy : public IDesktopInterfaceForQB,
                                                 public KestroCOMProxy<DesktopInterfaceForQBProxy>,
                                                 public KestroCOMInstanceCreator<DesktopInterfaceForQBProxy> {
public:
    // Each override repeats the interface signature exactly. Each body in
    // DesktopInterfaceForQB_ap.cpp is a single Sync or OneWay call under the matching id.
    int RunQBCommand(IQBProxyForDesktop* proxy, const io::CBlock& command) override;
    int SaveProject(const io::CBlock& b) override;
    int OnDoneUsingDesktop(const io::CBlock& b) override;
    int GetQBCellHasOutput(const io::CBlock& b, int& hasOutput) override;
    int GetQBCellRequiresUserInput(const io::CBlock& b, bool& requires) override;
    int SetQBProxyInterfaces(IQBProxyForDesktop3* proxy, IQBProxyGUIOperationsForDesktop* gui) override;
    int OnDoneUsingDesktopForDataIntegration() override;
    int SaveDesktopProject(const AString& path) override;
    int IsOKtoRunQBCmd(const AString& cmd, const io::CBlock& a, const io::CBlock& b, bool& ok) override;
    int RunInterruptCmd(const io::CBlock& b) override;
    int AnalyzeVXSetup(const io::CBlock& b) override;
    int DumpDesktopProjectDataForTest(const io::CBlock& b) override;
    int ProcessDataIntegrationCommandLine(const io::CBlock& b) override;
    int BringWindowToForeground() override;
    int RunDesktopScriptCmd(const AString& cmd) override;
    int RunDesktopScriptFile(const io::CBlock& b) override;
    int DoesDesktopProjectContainsUnsavedChanges(const AString& project, bool& unsaved) override;
    int GetQBSystemList(io::CBlock& list) override;
    int SetupDesktopProjectInQBEnv(const io::CBlock& b) override;
    int ImportDesignPts(const io::CBlock& b) override;
    int LocalSaveDesktopProject(const AString& path) override;
    int SynchronizeDesktopToQuobel(const io::CBlock& b) override;
    int IsDesktopVersionCompatible(const AString& version, bool& compatible) override;
    // Parameter lists that wrap onto two lines do so only for width; they match the pure virtuals
    // above.
    int RetrieveTransferData(const io::CBlock& a, const AString& t, const io::CBlock& b, io::CBlock& out,
                             bool& ok) override;
    int OnRefreshTransferData(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c, io::CBlock& out,
                              bool& ok) override;
    int OnAcquireTransferDataConnection(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c,
                                        io::CBlock& out, bool& ok) override;
    int OnReleaseTransferDataConnection(const io::CBlock& a, const io::CBlock& b, const io::CBlock& c,
                                        io::CBlock& out, bool& ok) override;
    int GetCOMInterfacesForQBSystem(const AString& system, AString& a, AString& b, AString& c, AString& d) override;
    int ReleaseKestroQBSystem(const AString& system, bool& released) override;
    int SaveAsDesktopProject(const AString& from, const AString& to) override;
    int ExportDesignPoint(const AString& name, const io::CBlock& b) override;
    int SynchronizeToQuobel(const io::CBlock& b) override;
    int RefreshCurrentDesignPoint(const AString& name, const io::CBlock& b) override;
    int EndUpdateDesignPoints(const AString& name, int count) override;
    int GetDesktopInterfaceVersionNumber(AString& version) override;
    int GetEditorKestroCOMInterface(const AString& systemID, const AString& factory, io::CBlock& ref) override;
    int PrepareDesktopForLargeScaleXSV(const io::CBlock& in, io::CBlock& out, bool& ok) override;
    int AnalyzeParametricSetupForLargeScaleXSV(const io::CBlock& in, bool& ok) override;
    int RunDesktopScriptCmd2(const AString& a, const AString& b, AString& out) override;
    int GenericCommand(const AString& a, const AString& b, AString& out) override;
    int SetQBScriptJournalLanguage(const AString& language) override;
    int GetFeedbackDeltas(const io::CBlock& in, io::CBlock& out) override;
};

// DesktopInterfaceForQB_acf.cpp registers this background proxy with id 2. Its forwarders send
// IDesktopBackgroundObj ids.
class DESKRELAY_API DesktopBackgroundObjProxy : public IDesktopBackgroundObj,
                                                public KestroCOMProxy<DesktopBackgroundObjProxy>,
                                                public KestroCOMInstanceCreator<DesktopBackgroundObjProxy> {
public:
    // Every override here matches a pure virtual of IDesktopBackgroundObj, in the same order.
    int LockUserInteractionWithDesktop(const io::CBlock& context, bool& granted) override;
    int UnlockUserInteractionWithDesktop() override;
    int GetExclusivityMode(int& mode) override;
    int GetMonitoringMessages(int from, io::CBlock& messages, int& next) override;
    int GetMonitoringProgressMessages(int from, io::CBlock& messages, int& next) override;
    int GetMonitoringHeaders(io::CBlock& headers) override;
    int GetMonitoringGraphicalProgress(io::CBlock& progress) override;
    int GetMonitoringProfileMessages(int from, io::CBlock& messages, int& next) override;
    int GetMonitoringConvergenceMessages(int from, io::CBlock& messages, int& next) override;
    // This last override matches the last background enumerator,
    // kGetMonitoringSweptVariableMessages.
    int GetMonitoringSweptVariableMessages(int from, io::CBlock& messages, int& next) override;
};
