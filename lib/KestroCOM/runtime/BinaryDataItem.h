#pragma once
// Binary values that travel beside a call's packed text: a keyed block of
// items whose leaves are arrays of numbers. Every item encodes itself as
// little-endian u32 header fields followed by its body; sizes are multiples
// of 4 so items inside a block stay aligned.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "KestroCOMExport.h"

class KESTROCOM_API IBinaryDataItem {
public:
    enum ItemType { kBlockItem = 2, kNumericArrayItem = 3 };
    enum NumericType {
        kUnknownNumericType = 0,
        kInt8 = 1,
        kInt16 = 2,
        kInt32 = 3,
        kInt64 = 4,
        kUInt8 = 5,
        kUInt16 = 6,
        kUInt32 = 7,
        kUInt64 = 8,
        kFloat = 9,
        kDouble = 10
    };

    // The whole encoded size, header included; 0 when it does not fit in
    // 32 bits.
    virtual unsigned GetItemSize() const = 0;
    virtual bool Write(char* buffer, unsigned bufferSize) const = 0;
    virtual bool Read(const char* buffer, unsigned bufferSize) = 0;
    virtual ~IBinaryDataItem();
    // A new item of the same class and contents, owned by the caller.
    virtual IBinaryDataItem* Clone() const = 0;
    virtual bool IsEmpty() const = 0;
    // Copies `other` when it is of the same kind, clears otherwise.
    virtual void Assign(const IBinaryDataItem* other) = 0;
    virtual ItemType GetItemType() const = 0;
    virtual void Clear() = 0;

    static constexpr unsigned kBaseHeaderSize = 8;

    static void WriteBaseHeader(char* buffer, unsigned type, unsigned size);
    static void WriteNumericType(char* buffer, unsigned type);
    static bool ReadBaseHeader(unsigned& type, unsigned& size, const char* buffer, unsigned bufferSize);
    // The code at `buffer`, or kUnknownNumericType for codes above kDouble.
    static unsigned ReadNumericType(const char* buffer);
    // Reads one item of either kind; null when the bytes do not read.
    static IBinaryDataItem* CreateItem(const char* buffer, unsigned bufferSize);

    // Unaligned little-endian u32 access, whatever the host's byte order.
    static void PutU32(char* buffer, uint32_t value);
    static uint32_t GetU32(const char* buffer);
};

class KESTROCOM_API BinaryDataItemBlock : public IBinaryDataItem {
public:
    typedef std::map<uint32_t, IBinaryDataItem*> ItemMap;

    static constexpr unsigned kBlockHeaderSize = 12;
    // Nesting a peer may send; deeper blocks fail to read instead of
    // exhausting the stack.
    static constexpr unsigned kMaxReadDepth = 64;

    BinaryDataItemBlock();
    BinaryDataItemBlock(const BinaryDataItemBlock& other);
    BinaryDataItemBlock& operator=(const BinaryDataItemBlock& other);
    ~BinaryDataItemBlock() override;

    unsigned GetItemSize() const override;
    bool Write(char* buffer, unsigned bufferSize) const override;
    bool Read(const char* buffer, unsigned bufferSize) override;
    IBinaryDataItem* Clone() const override;
    bool IsEmpty() const override;
    void Assign(const IBinaryDataItem* other) override;
    ItemType GetItemType() const override { return kBlockItem; }
    void Clear() override;

    void Copy(const BinaryDataItemBlock& other);
    bool HasItem(uint32_t key) const;
    // Owned by the block; null when the key is absent.
    IBinaryDataItem* GetItem(uint32_t key) const;
    // Stores a clone of `item`; false (and nothing changed) when the key is
    // taken or `item` is null.
    bool PutItem(uint32_t key, const IBinaryDataItem* item);
    bool DeleteItem(uint32_t key);
    std::size_t GetNumItems() const { return m_items.size(); }
    // Ascending key order.
    const ItemMap& GetItems() const { return m_items; }

    static void WriteBinaryDataBlockHeader(char* buffer, unsigned type, unsigned size, unsigned count);
    static bool ReadBinaryDataBlockHeader(unsigned& type, unsigned& size, unsigned& count, const char* buffer,
                                          unsigned bufferSize);

private:
    // Takes ownership of `item`; on a taken key deletes it and returns false.
    bool InsertOwned(uint32_t key, IBinaryDataItem* item);

    ItemMap m_items;
};

class KESTROCOM_API BinaryNumericArrayBase : public IBinaryDataItem {
public:
    static constexpr unsigned kNumericHeaderSize = 20;

    BinaryNumericArrayBase(unsigned numericType, unsigned elementSize);
    ~BinaryNumericArrayBase() override;

    ItemType GetItemType() const override { return kNumericArrayItem; }
    unsigned GetNumericType() const { return m_numericType; }
    unsigned GetElementSize() const { return m_elementSize; }
    virtual unsigned GetNumElements() const = 0;

    // Bytes of one element of a type code; 0 for an unknown code.
    static unsigned ElementSizeOf(unsigned numericType);
    // 20 + count * elementSize rounded up to 4; 0 when above 32 bits.
    static unsigned ComputeItemSize(uint64_t elementSize, uint64_t count);

    static void WriteNumericArrayHeader(char* buffer, unsigned type, unsigned size, unsigned numericType,
                                        unsigned elementSize, unsigned count);
    static bool ReadNumericArrayHeader(unsigned& type, unsigned& size, unsigned& numericType,
                                       unsigned& elementSize, unsigned& count, const char* buffer,
                                       unsigned bufferSize);
    // A new array of the element type the bytes name; null when they do not
    // read or name no known type.
    static IBinaryDataItem* CreateItem(const char* buffer, unsigned bufferSize);

protected:
    // Shared by every element type: array header checks, size and traces.
    unsigned ArrayItemSize(unsigned count) const;
    bool WriteArray(char* buffer, unsigned bufferSize, const void* elements, unsigned count) const;
    // Validates the bytes; on success `elements` points at the first element
    // and `count` holds the element count.
    bool ReadArrayHeader(const char* buffer, unsigned bufferSize, const char*& elements, unsigned& count) const;
    void TraceReadDone(unsigned itemSize, bool ok) const;
    // Copies elements between host memory and little-endian wire order.
    static void CopyElements(void* dst, const void* src, std::size_t count, unsigned elementSize);
    // The owner of the buffer being read (BinaryReadOwner) when the
    // elements at `elements` may be used where they lie instead of copied;
    // null when they must be copied.
    static std::shared_ptr<const void> BorrowElements(const char* elements, std::size_t bytes, std::size_t alignment);

    unsigned m_numericType;
    unsigned m_elementSize;
};

// While one exists on a thread, large arrays read on that thread from inside
// [begin, begin + size) keep `owner` alive and use their elements where they
// lie instead of copying them. Only for buffers nobody changes afterwards
// (a received payload taken over from its message).
class KESTROCOM_API BinaryReadOwner {
public:
    // Arrays smaller than this are copied: a copy of a few pages costs less
    // than keeping a whole payload.
    static constexpr std::size_t kMinBorrowBytes = 64 * 1024;

    BinaryReadOwner(std::shared_ptr<const void> owner, const char* begin, std::size_t size);
    ~BinaryReadOwner();
    BinaryReadOwner(const BinaryReadOwner&) = delete;
    BinaryReadOwner& operator=(const BinaryReadOwner&) = delete;

private:
    friend class BinaryNumericArrayBase;
    std::shared_ptr<const void> m_Owner;
    const char* m_Begin;
    std::size_t m_Size;
    BinaryReadOwner* m_Outer;
};
