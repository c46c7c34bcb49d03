// Prints whether the crypto library is mapped before and after the first
// digest, and the digest: the primitives are to be loaded on first use only.
#include <cstdio>
#include <fstream>
#include <string>

#include "Encryption.h"

namespace {
bool Mapped(const char* name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}
}  // namespace

int main()
{
    const bool before = Mapped("libcrypto++");
    const AString digest = md5sum(3, reinterpret_cast<const unsigned char*>("abc"));
    printf("%d %d %s\n", before ? 1 : 0, Mapped("libcrypto++") ? 1 : 0, digest.c_str());
    return 0;
}
