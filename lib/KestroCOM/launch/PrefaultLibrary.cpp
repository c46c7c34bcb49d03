// Maps the library's read-only segments (code, constants, unwind tables) in
// one call when it is loaded. A page fault is dear on a virtual machine, and
// an engine touches much of this code before it answers its first call; one
// populate of pages already in the page cache costs about as much as a few
// faults. A kernel without MADV_POPULATE_READ (before 5.14) refuses the call
// and the pages fault in as before.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

int PrefaultObject(struct dl_phdr_info* info, size_t, void* base)
{
    if (reinterpret_cast<void*>(info->dlpi_addr) != base)
        return 0;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0)
            continue;
        const uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
        const uintptr_t end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
        (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
    }
    return 1;
}

// Before the library's other static initialisers, which are the first to
// touch its code.
__attribute__((constructor(101))) void PrefaultReadOnlySegments()
{
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&PrefaultReadOnlySegments), &self) && self.dli_fbase)
        dl_iterate_phdr(&PrefaultObject, self.dli_fbase);
}

}  // namespace
