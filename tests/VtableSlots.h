#pragma once
// Vtable slots of virtual member functions, for tests that pin the slot
// order of an interface: programs built against it call through those slots.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace kctest {

// The slot of a virtual member function in the vtable of the class whose
// member pointer `fn` is (the class that declares the function). Under the
// Itanium C++ ABI (x86-64 g++ and clang) such a pointer holds 1 + the byte
// offset of the vtable entry, and a this-adjustment that is 0 unless the
// pointer was converted to a derived class. -1 for a non-virtual function
// or a converted pointer, which name no slot of that class.
template <class MemberFn>
long VtableSlot(MemberFn fn)
{
    static_assert(std::is_member_function_pointer<MemberFn>::value, "a pointer to a member function");
    struct Itanium {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    };
    static_assert(sizeof(MemberFn) == sizeof(Itanium), "not an Itanium C++ ABI member pointer");
    Itanium raw;
    std::memcpy(&raw, &fn, sizeof raw);
    if ((raw.ptr & 1) == 0 || raw.adj != 0)
        return -1;
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

struct NamedSlot {
    std::string name;
    long slot;
    long width;  // entries the row takes: 1, or 2 for a virtual destructor
};

template <class MemberFn>
NamedSlot Slot(const char* name, MemberFn fn)
{
    return {name, VtableSlot(fn), 1};
}

// A virtual destructor's two entries (complete and deleting); no member
// pointer names them, so the row only moves the next expected slot on.
inline NamedSlot DestructorSlots()
{
    return {"destructor", -1, 2};
}

// The slots `table` takes: where a table that continues it starts.
inline long SlotsTaken(const std::vector<NamedSlot>& table)
{
    long n = 0;
    for (const NamedSlot& row : table)
        n += row.width;
    return n;
}

// Whether the rows of `table`, in their order, take the consecutive slots
// that start at `first`, and every row of `added` lies after them. A
// destructor row is not checked itself.
inline ::testing::AssertionResult SlotsInOrder(long first, const std::vector<NamedSlot>& table,
                                               const std::vector<NamedSlot>& added = {})
{
    long expected = first;
    for (const NamedSlot& row : table) {
        if (row.width == 1 && row.slot != expected)
            return ::testing::AssertionFailure() << row.name << " is in slot " << row.slot << ", expected "
                                                 << expected;
        expected += row.width;
    }
    for (const NamedSlot& row : added) {
        if (row.slot < expected)
            return ::testing::AssertionFailure() << "addition " << row.name << " is in slot " << row.slot
                                                 << ", among the first " << expected;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kctest
