// Arbitrary bytes as the host's design points and the desktop's results
// (split at the first form feed) through the result writer: no crash, at
// most one message, none when the output was written, and a written output
// has one "name=value" line per line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>

#include "../../deskrelay/records/AnalysisResultWriter.h"
#include "../../tests/RecordingMessageManager.h"
#include "cxcore/Assert.h"

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "result_writer: %s\n", what);
        std::abort();
    }
}

void Put(const AString& path, const uint8_t* data, size_t size)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IgnoreAllAsserts_G = true;
    // A folder of its own, emptied and removed at exit.
    static const struct Folder {
        AString path = AString::Formatted("/tmp/result_writer_%d", static_cast<int>(getpid()));
        Folder() { mkdir(path.c_str(), 0700); }
        ~Folder()
        {
            for (const char* name : {"/points.txt", "/setup.txt", "/out.txt"})
                std::remove((path + name).c_str());
            rmdir(path.c_str());
        }
    } folder;
    const AString& dir = folder.path;
    static drtest::RecordingMessageManager manager;
    static drtest::RecordingApplication application(&manager);
    static drtest::ApplicationScope scope(&application);
    manager.ClearQMessages(-1);

    const AString points = dir + "/points.txt", results = dir + "/setup.txt", output = dir + "/out.txt";
    size_t split = 0;
    while (split < size && data[split] != '\f')
        ++split;
    Put(points, data, split);
    std::remove(results.c_str());
    if (split < size)
        Put(results, data + split + 1, size - split - 1);
    std::remove(output.c_str());
    try {
        AnalysisResultWriter writer(
            AnalysisCmdDefinition("/x/desk", dir + "/p.tvex", "S", points, output, "setup.txt", 1, true));
        writer.GetNumOfVariations();
        const bool written = writer.UpdateQBOutputFile();
        Check(manager.GetNumMessages() <= (written ? 0 : 1), "more than one message, or one on success");
        std::ifstream in(output.c_str(), std::ios::binary);
        Check(written == static_cast<bool>(in), "the output file disagrees with the result");
        std::string line;
        while (std::getline(in, line))
            Check(line.find('=') != std::string::npos, "an output line without '='");
    } catch (const std::exception& e) {
        Check(false, e.what());
    }
    return 0;
}
