#pragma once
// Arrays of numbers as binary data items: one template body, instantiated
// (and exported) once per element type. The elements are never changed in
// place, only replaced whole, so copies and clones share one buffer: a block
// copied into a call costs no copy of its (possibly large) arrays. A large
// array read from a received payload may share that payload's buffer
// instead of copying it (BinaryReadOwner).
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "BinaryDataItem.h"
#include "cxcore/Log.h"

template <typename T> struct BinaryNumericTypeOf;
template <> struct BinaryNumericTypeOf<int8_t> { static constexpr unsigned value = IBinaryDataItem::kInt8; };
template <> struct BinaryNumericTypeOf<int16_t> { static constexpr unsigned value = IBinaryDataItem::kInt16; };
template <> struct BinaryNumericTypeOf<int32_t> { static constexpr unsigned value = IBinaryDataItem::kInt32; };
template <> struct BinaryNumericTypeOf<int64_t> { static constexpr unsigned value = IBinaryDataItem::kInt64; };
template <> struct BinaryNumericTypeOf<uint8_t> { static constexpr unsigned value = IBinaryDataItem::kUInt8; };
template <> struct BinaryNumericTypeOf<uint16_t> { static constexpr unsigned value = IBinaryDataItem::kUInt16; };
template <> struct BinaryNumericTypeOf<uint32_t> { static constexpr unsigned value = IBinaryDataItem::kUInt32; };
template <> struct BinaryNumericTypeOf<uint64_t> { static constexpr unsigned value = IBinaryDataItem::kUInt64; };
template <> struct BinaryNumericTypeOf<float> { static constexpr unsigned value = IBinaryDataItem::kFloat; };
template <> struct BinaryNumericTypeOf<double> { static constexpr unsigned value = IBinaryDataItem::kDouble; };

template <typename T>
class KESTROCOM_API BinaryNumericArray : public BinaryNumericArrayBase {
    static_assert(std::is_arithmetic<T>::value, "elements are plain numbers");

public:
    typedef T ElementType;
    static constexpr unsigned kNumericType = BinaryNumericTypeOf<T>::value;

    BinaryNumericArray() : BinaryNumericArrayBase(kNumericType, sizeof(T))
    {
        VadUvazo(5, "Info: BinaryNumericArray ctor: this = %p, numeric type = %u.\n", (void*)this, kNumericType);
    }
    BinaryNumericArray(const T* elements, unsigned count) : BinaryNumericArray() { SetElements(elements, count); }
    BinaryNumericArray(const BinaryNumericArray& other)
        : BinaryNumericArrayBase(kNumericType, sizeof(T)), m_elements(other.m_elements), m_count(other.m_count)
    {
        VadUvazo(5, "Info: BinaryNumericArray copy ctor: this = %p, num elements = %u.\n", (void*)this,
                 GetNumElements());
    }
    BinaryNumericArray& operator=(const BinaryNumericArray& other)
    {
        if (this != &other) {
            m_elements = other.m_elements;
            m_count = other.m_count;
        }
        return *this;
    }
    ~BinaryNumericArray() override
    {
        VadUvazo(5, "Info: BinaryNumericArray dtor: this = %p.\n", (void*)this);
    }

    unsigned GetItemSize() const override { return ArrayItemSize(GetNumElements()); }

    bool Write(char* buffer, unsigned bufferSize) const override
    {
        return WriteArray(buffer, bufferSize, GetData(), GetNumElements());
    }

    bool Read(const char* buffer, unsigned bufferSize) override
    {
        Clear();
        const char* elements = nullptr;
        unsigned count = 0;
        bool ok = ReadArrayHeader(buffer, bufferSize, elements, count);
        if (ok) {
            std::shared_ptr<const void> owner = BorrowElements(elements, size_t(count) * sizeof(T), alignof(T));
            if (owner) {
                m_elements = std::shared_ptr<const T>(owner, reinterpret_cast<const T*>(elements));
                m_count = count;
            } else {
                SetElements(elements, count);
            }
        }
        TraceReadDone(ok ? GetItemSize() : 0, ok);
        return ok;
    }

    IBinaryDataItem* Clone() const override { return new BinaryNumericArray(*this); }
    bool IsEmpty() const override { return GetNumElements() == 0; }

    void Assign(const IBinaryDataItem* other) override
    {
        if (other == this)
            return;
        // Type codes, not RTTI: items may come from another shared library
        // whose type information is a different object.
        if (other && other->GetItemType() == kNumericArrayItem) {
            auto* base = static_cast<const BinaryNumericArrayBase*>(other);
            if (base->GetNumericType() == kNumericType && base->GetElementSize() == sizeof(T)) {
                m_elements = static_cast<const BinaryNumericArray*>(base)->m_elements;
                m_count = static_cast<const BinaryNumericArray*>(base)->m_count;
                return;
            }
        }
        Clear();
    }

    void Clear() override
    {
        VadUvazo(5, "Info: BinaryNumericArray Clear: this = %p.\n", (void*)this);
        m_elements.reset();
        m_count = 0;
    }

    unsigned GetNumElements() const override { return m_count; }

    // Resizes to `count` elements and copies count * sizeof(T) bytes of
    // little-endian elements from `source` (zeros when `source` is null).
    void SetElements(const void* source, unsigned count)
    {
        if (count == 0) {
            m_elements.reset();
            m_count = 0;
            return;
        }
        std::shared_ptr<std::vector<T>> v;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = std::make_shared<std::vector<T>>(count, T());
        if (source)
            CopyElements(v->data(), source, count, sizeof(T));
#else
        // One pass straight from the source: no zero fill before the copy.
        if (!source)
            v = std::make_shared<std::vector<T>>(count, T());
        else if (reinterpret_cast<uintptr_t>(source) % alignof(T) == 0)
            v = std::make_shared<std::vector<T>>(static_cast<const T*>(source), static_cast<const T*>(source) + count);
        else
            v = std::make_shared<std::vector<T>>(UnalignedReader(source), UnalignedReader(source, count));
#endif
        // Aliasing pointer: the vector lives as long as any copy of the array.
        m_elements = std::shared_ptr<const T>(v, v->data());
        m_count = count;
    }

    // The `GetNumElements()` elements, valid while this array (or a copy of
    // it) holds them; null when there are none.
    const T* GetData() const { return m_count ? m_elements.get() : nullptr; }
    // A copy of the elements.
    std::vector<T> GetElements() const { return m_count ? std::vector<T>(GetData(), GetData() + m_count) : std::vector<T>(); }

private:
    // Reads elements from bytes of any alignment (a payload places arrays
    // on 4-byte boundaries only).
    class UnalignedReader {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = T;
        explicit UnalignedReader(const void* p, std::size_t index = 0)
            : m_p(static_cast<const char*>(p) + index * sizeof(T))
        {
        }
        T operator*() const
        {
            T v;
            std::memcpy(&v, m_p, sizeof(T));
            return v;
        }
        UnalignedReader& operator++()
        {
            m_p += sizeof(T);
            return *this;
        }
        UnalignedReader operator++(int)
        {
            UnalignedReader r = *this;
            m_p += sizeof(T);
            return r;
        }
        difference_type operator-(const UnalignedReader& o) const
        {
            return static_cast<difference_type>((m_p - o.m_p) / static_cast<difference_type>(sizeof(T)));
        }
        bool operator==(const UnalignedReader& o) const { return m_p == o.m_p; }
        bool operator!=(const UnalignedReader& o) const { return m_p != o.m_p; }

    private:
        const char* m_p;
    };

    // Points at the first element; owns a vector or a received payload.
    std::shared_ptr<const T> m_elements;
    unsigned m_count = 0;
};

typedef BinaryNumericArray<int8_t> BinaryInt8Array;
typedef BinaryNumericArray<int16_t> BinaryInt16Array;
typedef BinaryNumericArray<int32_t> BinaryInt32Array;
typedef BinaryNumericArray<int64_t> BinaryInt64Array;
typedef BinaryNumericArray<uint8_t> BinaryUInt8Array;
typedef BinaryNumericArray<uint16_t> BinaryUInt16Array;
typedef BinaryNumericArray<uint32_t> BinaryUInt32Array;
typedef BinaryNumericArray<uint64_t> BinaryUInt64Array;
typedef BinaryNumericArray<float> BinaryFloatArray;
typedef BinaryNumericArray<double> BinaryDoubleArray;

// The instances live in the library, so every user shares one definition.
extern template class BinaryNumericArray<int8_t>;
extern template class BinaryNumericArray<int16_t>;
extern template class BinaryNumericArray<int32_t>;
extern template class BinaryNumericArray<int64_t>;
extern template class BinaryNumericArray<uint8_t>;
extern template class BinaryNumericArray<uint16_t>;
extern template class BinaryNumericArray<uint32_t>;
extern template class BinaryNumericArray<uint64_t>;
extern template class BinaryNumericArray<float>;
extern template class BinaryNumericArray<double>;
