#pragma once
// The fixture of tests whose process is a runtime client: the runtime is
// started for each test and must shut down cleanly after it.
#include <gtest/gtest.h>

#include "KestroCOM.h"
#include "RuntimeTestSupport.h"

namespace kcrt {

class RuntimeClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpRuntimeProcess();
        const int r = KestroCOM::CoInitialize();
        ASSERT_TRUE(r == 0 || r == -30) << r;  // -30: started already
    }
    void TearDown() override { EXPECT_EQ(0, KestroCOM::CoFinalize()); }

    // The object a server program offers on its next output line, with a
    // reference taken; null, with a failure added, when there is none.
    template <class I>
    I* ConnectToOffered(Child& server, IKestroCOMUnknown** unk)
    {
        io::CBlock reference;
        const AString line = server.ReadLine();
        if (!reference.Unpack(line)) {
            ADD_FAILURE() << "server said: " << line;
            return nullptr;
        }
        *unk = nullptr;
        EXPECT_EQ(0, KestroCOM::UnMarshallBlockToInterface(unk, reference));
        I* object = nullptr;
        if (!*unk || !(*unk)->GetInterfaceForEdit(&object))
            return nullptr;
        EXPECT_EQ(0, (*unk)->AddRef());
        return object;
    }
};

}  // namespace kcrt
