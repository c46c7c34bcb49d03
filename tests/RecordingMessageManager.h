/*
 * Records every message queued through the whole-message overload of AddKestroMessage, together
 * with the id of the thread that queued it, under a mutex so several threads can queue at once.
 * Entries hands back a copy of what was recorded. RecordingApplication returns the manager it was
 * given from GetIMessageManager. ApplicationScope installs an application object with
 * core::SetApplication for one scope and puts the previous one back when it ends, so code under
 * test that asks the application for its message manager reaches the recorder.
 */
#pragma once
// A message manager that records what is queued on it, with the queuing
// thread, and an application object that hands it out.
#include <mutex>
#include <thread>
#include <vector>

#include "IMessageManager.h"
#include "cxcore/Application.h"

namespace drtest {

class RecordingMessageManager : public IMessageManager, public IMessageHandlerBase {
public:
    struct Entry {
        KestroMessage message;
        std::thread::id thread;
    };

    // Returns 1 after recording. The parameter-list overload records nothing and returns 0, and
    // the next/index accessors return null.
    int AddKestroMessage(const KestroMessage& message) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Entries.push_back({message, std::this_thread::get_id()});
        return 1;
    }
    int AddKestroMessage(MessageSeverity, int, int, int, int, const AString&, const AString&, bool) override
    {
        return 0;
    }
    AString GetFormattedMessageText(KestroMessage& message) override { return message.GetText(); }
    IMessageHandlerBase* GetIMessageHandlerBase() override { return this; }
    // Ignores its argument and drops every entry.
    int ClearQMessages(int) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Entries.clear();
        return 1;
    }
    KestroMessage* GetNextMessage() override { return nullptr; }
    KestroMessage* GetMessageAtIndex(int) override { return nullptr; }
    int GetNumMessages() override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return static_cast<int>(m_Entries.size());
    }
    // Severity counts are not kept; -1 is returned for any severity.
    int GetNumMessages(MessageSeverity) override { return -1; }

    // Returns a copy taken under the lock, so callers can inspect it while other threads keep
    // queuing.
    std::vector<Entry> Entries() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Entries;
    }

private:
    mutable std::mutex m_Lock;
    std::vector<Entry> m_Entries;
};

class RecordingApplication : public IKestroApplication {
public:
    // The manager is not owned and must outlive this object.
    explicit RecordingApplication(IMessageManager* manager) : m_Manager(manager) {}
    IMessageManager* GetIMessageManager() override { return m_Manager; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }

private:
    IMessageManager* m_Manager;
};

// Makes `application` the process's application object for the scope.
class ApplicationScope {
public:
    // The previous application is taken before the new one is set; copying is deleted, so it is
    // put back exactly once.
    explicit ApplicationScope(IKestroApplication* application) : m_Old(core::GetApplication())
    {
        core::SetApplication(application);
    }
    ~ApplicationScope() { core::SetApplication(m_Old); }
    ApplicationScope(const ApplicationScope&) = delete;
    ApplicationScope& operator=(const ApplicationScope&) = delete;

private:
    IKestroApplication* m_Old;
};

}  // namespace drtest
