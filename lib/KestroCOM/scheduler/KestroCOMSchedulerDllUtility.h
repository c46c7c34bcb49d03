#pragma once
// The built-in scheduler utility: the first scheduler proxy library (in
// file-name order) under "schedulers" that recognises its environment.
#include <vector>

#include "cxcore/AString.h"
#include "IKestroCOMSchedulerUtility.h"
#include "KestroCOMExport.h"

class KESTROCOM_API KestroCOMSchedulerDllUtility : public IKestroCOMSchedulerUtility {
public:
    static KestroCOMSchedulerDllUtility* Instance();

    bool IsProductLaunchedInSchedulerEnvironment() const override { return m_Library != nullptr; }
    bool GetSchedulerDisplayName(AString& name) const override;
    bool GetThisJobID(AString& id) const override;
    bool GetUseTQVForEngineLaunch() const override;
    bool GetTemporaryDirectory(AString& dir) const override;
    bool GetMessageStringForSigTerm(AString& text) const override;
    int GetHostMemoryInMB(AString const& host) const override;
    bool GetMachineListAvailableForDistribution(std::vector<AString>& hosts) const override;
    int LaunchProcess(AString const& host, AString const& executable, AString const& frameworkArgument,
                      AString const& userArgument) override;
    int RelaunchSelf() const override;
    void PrepareForShutDown() override;
    bool GetSendEnvVarsToRemoteProc(AString const& host) const override;
    int ExecProxyFunc(AString& error, AString& output, int function,
                      std::vector<AString> const& arguments) const override;
    int LaunchProcessOnHosts(AString const& host, AString const& executable, AString const& frameworkArgument,
                             AString const& userArgument, std::vector<AString> const& hosts) override;

    // Candidate library paths keyed by file name: the executable's
    // "schedulers" first, so that its copy hides the installation's; the
    // map's byte order is the order they are tried in. An empty directory
    // is not searched (its folder would be "/schedulers").
    static void GetSchedulerFilenames(AString const& exeDir, AString const& installDir,
                                      std::vector<AString>& paths);
    // The file name up to its first underscore, upper-cased, without a
    // leading "LIB" (libpbs_scheduler.so gives PBS).
    static AString PrefixFromFileName(AString const& fileName);
    // "<prefix>_<entry>", then "<entry>"; null without a library or entry
    // name. Shared with the scheduler adapter.
    static void* GetSchedulerProcFromPrefix(void* library, AString const& prefix, AString const& entry);

private:
    KestroCOMSchedulerDllUtility();
    void* Proc(const char* entry) const { return GetSchedulerProcFromPrefix(m_Library, m_Prefix, entry); }
    // The two-call text protocol; `what` names the text in the log lines.
    bool GetText(const char* entry, const char* what, AString& text, bool trim, bool errorLevel = false) const;
    void ReportNotInEnvironment(const char* operation, bool assertToo = true) const;
    // A trimmed text query: the library check, the two calls and the line
    // "*Info: ..., <logName> = \"<text>\"".
    bool GetLoggedText(const char* operation, const char* entry, const char* what, const char* logName,
                       AString& text) const;

    void* m_Library = nullptr;  // the selected proxy library; null: not under a scheduler
    AString m_Prefix;

    static KestroCOMSchedulerDllUtility* s_instance;
};
