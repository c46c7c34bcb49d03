// Blocks against hostile sizes, each case in a child process (a crash or a
// memory peak must not take the test runner with it): blocks nested far
// deeper than any reader takes, and texts of millions of tiny items.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "../../tests/TestSupport.h"
#include "cxcore/Block.h"

namespace {

// Runs `body` in a child process on a thread with a small stack; the child's
// exit status (0 when `body` returned true, 128 + signal when it died).
int InChild(const std::function<bool()>& body, size_t stackBytes = 1 << 20)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        struct Run {
            const std::function<bool()>* body;
            bool ok;
        } run{&body, false};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, stackBytes);
        pthread_t t;
        if (pthread_create(&t, &attr, [](void* p) -> void* {
                auto* r = static_cast<Run*>(p);
                r->ok = (*r->body)();
                return nullptr;
            }, &run) != 0)
            _exit(3);
        pthread_join(t, nullptr);
        std::fflush(nullptr);
        _exit(run.ok ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A chain of `depth` blocks built from the top down, as code can.
void BuildChain(io::CBlock& root, int depth)
{
    io::CBlock* b = &root;
    for (int i = 1; i < depth; ++i)
        b = &b->AddBlock("b");
    b->AddInt("leaf", 1);
}

long PeakResidentKiB()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

} // namespace

TEST(BlockBounds, VeryDeepBlocksAreWrittenCopiedComparedAndDestroyed)
{
    const int depth = 100000;
    EXPECT_EQ(0, InChild([&] {
        io::CBlock root("b");
        BuildChain(root, depth);
        const AString packed = root.Pack();
        // "b{" per level, the leaf, "}" per level.
        if (packed.size() != static_cast<size_t>(depth) * 3 + std::string("leaf=1").size()) {
            std::fprintf(stderr, "packed %zu bytes\n", packed.size());
            return false;
        }
        io::CBlock copy(root);
        io::CBlock assigned("x");
        assigned = copy;
        if (!(assigned == root))
            return false;
        // Differs at the bottom only.
        io::CBlock* b = &copy;
        while (b->FindBlock("b"))
            b = b->FindBlock("b");
        b->SetInt("leaf", 2);
        if (copy == root)
            return false;
        // A sub-block assigned over its own ancestor.
        io::CBlock inner = *root.FindBlock("b")->FindBlock("b");
        root = *root.FindBlock("b");
        if (root.Pack().size() != packed.size() - 3 || inner.Pack().size() != packed.size() - 6)
            return false;
        root.Clear();
        return root.Pack() == "b{}";
    }));
}

TEST(BlockBounds, DeepBlocksBecomeMultiLineText)
{
    // The multi-line text indents every level, so its size grows with the
    // square of the depth: a few thousand levels are enough to overflow a
    // 256 KiB stack through recursion.
    const int depth = 3000;
    EXPECT_EQ(0, InChild([&] {
        io::CBlock root("b");
        BuildChain(root, depth);
        const AString text = root.ToText();
        const AString sequence = io::CBlock::WriteTextSequence(root);
        std::string lastLine = text.substr(text.rfind('\n', text.size() - 2) + 1);
        return text.rfind("b {\n", 0) == 0 && lastLine == "}\n" && !sequence.empty() &&
               text.find(std::string(4 * (depth - 1), ' ') + "leaf = 1\n") != std::string::npos;
    }, 256 << 10));
}

// A text of millions of function arguments is refused before it costs more
// than 20 times its size; the same arguments within the limit are read.
TEST(BlockBounds, TextOfTinyItemsIsRefusedWithinItsBound)
{
    EXPECT_EQ(0, InChild([] {
        std::string text = "Marshall{f(";
        for (int i = 0; i < 3800000; ++i)
            text += "0,";
        text += "0)}";
        const long before = PeakResidentKiB();
        io::CBlock b;
        AString error;
        if (b.Unpack(text.data(), text.size(), &error)) {
            std::fprintf(stderr, "read %zu bytes of tiny items\n", text.size());
            return false;
        }
        // The thread checker's shadow memory grows with every byte in use.
        const long growth = (PeakResidentKiB() - before) * 1024;
        if (!kctest::kThreadSanitizer && growth > 20L * static_cast<long>(text.size())) {
            std::fprintf(stderr, "peak grew by %ld bytes for a text of %zu\n", growth, text.size());
            return false;
        }
        return error.find("more items than one text may hold") != AString::npos;
    }));
}

TEST(BlockBounds, ItemLimitFollowsTheSettingAndTheTextSize)
{
    struct Case {
        size_t setting;
        int args;        // function arguments
        int padding;     // extra bytes of a text value in the block
        bool read;
    };
    // The block, its text value and its function count, then each argument.
    const Case cases[] = {
        {100, 97, 0, true},
        {100, 98, 0, false},
        {1000, 98, 0, true},
        // One item per 32 bytes of text whatever the setting.
        {100, 500, 32 * 600, true},
        {100, 700, 32 * 600, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.setting) + " " + std::to_string(c.args) + " " + std::to_string(c.padding));
        io::SetMaxTextItems(c.setting);
        std::string text = "B{t=\"" + std::string(static_cast<size_t>(c.padding), 'x') + "\" f(";
        for (int i = 0; i < c.args; ++i)
            text += i ? ",1" : "1";
        text += ")}";
        io::CBlock b;
        EXPECT_EQ(c.read, b.Unpack(AString(text)));
    }
    io::SetMaxTextItems(0);
    EXPECT_EQ(io::kDefaultMaxTextItems, io::GetMaxTextItems());
}
