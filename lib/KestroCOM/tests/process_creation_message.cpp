// Object creation whose address selection warns: the creating process posts
// the core message naming the preference it could not honour, and only when
// it has a message manager. The creator and the engine are separate
// processes; each case runs in a fresh creator, since preferences are fixed by
// the first look-up of a process.
#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"
#include "cxcore/Message.h"

namespace {

struct Case {
    const char* name;
    const char* manager;  // "manager" or "none"
    const char* ip;
    const char* subnet;
    const char* product;
    const char* argument;  // expected argument; null: nothing posted
};

// The creator's only local address is 127.0.0.1, so any other preference
// makes address selection warn and keep the default address.
const Case kCases[] = {
    {"address not local", "manager", "192.0.2.1", "-", "-", "192.0.2.1"},
    {"address wins over subnets", "manager", "192.0.2.1", "203.0.113.0/24", "198.51.100.0/24", "192.0.2.1"},
    {"subnet not local", "manager", "-", "203.0.113.0/24", "198.51.100.0/24", "203.0.113.0/24"},
    {"product subnet not local", "manager", "-", "-", "198.51.100.0/24", "198.51.100.0/24"},
    {"no manager", "none", "192.0.2.1", "-", "-", nullptr},
    {"preference honoured", "manager", "127.0.0.1", "-", "-", nullptr},
    {"no preference", "manager", "-", "-", "-", nullptr},
};

TEST(CreationMessageProcessTest, WarningOfAddressSelectionReachesTheMessageManager)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int exitCode = -1;
        const std::vector<std::string> lines =
            kcrt::RunProgram("kc_message_client", {c.manager, c.ip, c.subnet, c.product}, {}, exitCode);
        ASSERT_EQ(0, exitCode);
        ASSERT_FALSE(lines.empty());
        // The warning keeps the default address: creation itself succeeds.
        EXPECT_EQ("CREATE 0", lines.front());
        std::vector<std::string> messages;
        for (const std::string& l : lines)
            if (l.rfind("MESSAGE ", 0) == 0)
                messages.push_back(l.substr(8));
        EXPECT_EQ(std::string("MESSAGES ") + (c.argument ? "1" : "0"), lines.back());
        if (!c.argument) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        ASSERT_EQ(1u, messages.size());
        const std::string arg = c.argument;
        EXPECT_EQ(std::to_string(kCoreMsgPreferredAddressNotLocal) + "|" + std::to_string(kInfoMessage) + "|" + arg +
                      "|The preferred address or subnet \"" + arg +
                      "\" matches no address of this machine; the default address is used.",
                  messages[0]);
    }
}

} // namespace
