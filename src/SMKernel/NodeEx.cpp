// DER tree engine: nodes, building, encoding to memory and to a file, duplication.
#include "NodeEx.h"

#include "NodeExDetail.h"
#include "QovaTrace.h"

#include <sys/types.h>

#include <climits>
#include <cstring>
#include <new>

// A node owns its pbyValue array and every child in vetNodes, so deleting a root frees the whole
// subtree; pbySource and fpSource are only borrowed and stay open.
NodeEx::~NodeEx()
{
    delete[] pbyValue;
    for (NodeEx* child : vetNodes)
        delete child;
}

// Size of the full TLV as announced: the tag octet, the length octets for ValueLength, and
// ValueLength itself, passed through Saturate32 so the result fits an unsigned int.
unsigned int NodeEx::GetTotalRequiredSize()
{
    return nodeex_detail::Saturate32(1 + nodeex_detail::LengthOctetCount(ValueLength) + ValueLength);
}

// Like GetTotalRequiredSize, but counts only the CurrentLength octets the node holds so far. The
// length octets still follow ValueLength, because that is the length the header declares.
unsigned int NodeEx::GetCurrentRequiredLength()
{
    return nodeex_detail::Saturate32(1 + nodeex_detail::LengthOctetCount(ValueLength) + CurrentLength);
}

// A null child is ignored. Otherwise the parent takes ownership and both its length counters grow
// by the child's whole encoding. For example, a 5-octet child whose length needs one octet adds 1
// + 1 + 5 = 7. Children added before this child's own children are complete leave the parent's
// counts stale.
void NodeEx::AddChild(NodeEx* child)
{
    if (nullptr == child)
        return;
    vetNodes.push_back(child);
    child->pParent = this;
    // The child's header is sized from its announced ValueLength, even when it holds fewer octets
    // so far.
    const unsigned long long nHeader = 1 + nodeex_detail::LengthOctetCount(child->ValueLength);
    ValueLength += nHeader + child->ValueLength;
    CurrentLength += nHeader + child->CurrentLength;
}

// Returns the number of DER length octets for length, or 0 for a negative length or a failed
// allocation. With a non-null lengthOctets it also hands back a new[] copy of those octets, which
// the caller must delete[].
int EncodeASN1Length(long long length, unsigned char** lengthOctets)
{
    if (length < 0)
        return 0;
    unsigned char szOctets[nodeex_detail::kMaxLengthOctets];
    const int nCount = nodeex_detail::WriteLengthOctets(static_cast<unsigned long long>(length), szOctets);
    if (nullptr != lengthOctets) {
        unsigned char* pbyOctets = new (std::nothrow) unsigned char[nCount];
        if (nullptr == pbyOctets)
            return 0;
        memcpy(pbyOctets, szOctets, nCount);
        *lengthOctets = pbyOctets;
    }
    return nCount;
}

// Builds one complete tag-length-value in a single new[] buffer that the caller owns. A null value
// is accepted only with a zero length, which gives just the tag and length octets.
unsigned int ASN1Encode(unsigned char tag, unsigned char* value, int valueLength, unsigned char** encoded,
                        int* encodedLength)
{
    QOVA_FAIL_IF(NULL == encoded || NULL == encodedLength || valueLength < 0 || (NULL == value && 0 != valueLength),
                 QOVA_E_FAIL, "Check parameter");

    unsigned char szHeader[1 + nodeex_detail::kMaxLengthOctets];
    szHeader[0] = tag;
    const int nLengthOctets = nodeex_detail::WriteLengthOctets(static_cast<unsigned long long>(valueLength),
                                                               szHeader + 1);
    // The total is computed in 64 bits so that a valueLength near INT_MAX cannot overflow before
    // it is checked against the int output.
    const long long nTotal = 1LL + nLengthOctets + valueLength;
    QOVA_FAIL_IF(nTotal > INT_MAX, QOVA_E_FAIL, "EncodeASN1Length");

    unsigned char* pbyEncoded = new (std::nothrow) unsigned char[nTotal];
    QOVA_FAIL_IF(NULL == pbyEncoded, QOVA_E_FAIL, "New memory");
    memcpy(pbyEncoded, szHeader, 1 + nLengthOctets);
    if (valueLength > 0)
        memcpy(pbyEncoded + 1 + nLengthOctets, value, valueLength);

    *encoded = pbyEncoded;
    *encodedLength = static_cast<int>(nTotal);
    return QOVA_OK;
}

namespace {

// The encoders write each node's length from what its subtree really encodes to, so a tree that
// mixes parsed (possibly BER) nodes into a built tree still comes out consistent. One pass measures
// every node (preorder) and the exact output size; the second writes.
struct EncodePlan
{
    // One slot per node in preorder. A parent's slot is reserved before its children's slots, so
    // the writer can consume the entries in the same walk order.
    std::vector<unsigned long long> valueLengths;  // written length of each node's value, preorder
    // The octets actually emitted. This can be less than the declared sizes when an own-value leaf
    // holds only part of what it announces, or when a leaf has no source at all.
    unsigned long long nWrittenSize = 0;           // octets the writer will produce
};

// Where a leaf's value octets come from when it is encoded.
enum class LeafSource { None, OwnValue, Buffer, File };

// The order matters: octets the node holds win over a borrowed buffer, which wins over a file. A
// leaf with zero length or no source is written as its header only.
LeafSource ClassifyLeaf(const NodeEx* node)
{
    if (nullptr != node->pbyValue && 0 != node->CurrentLength)
        return LeafSource::OwnValue;
    if (nullptr != node->pbySource && 0 != node->ValueLength)
        return LeafSource::Buffer;
    if (nullptr != node->fpSource && 0 != node->ValueLength)
        return LeafSource::File;
    return LeafSource::None;
}

// No single value may come near the 64-bit range, so the sums below cannot wrap.
constexpr unsigned long long kMaxValueLength = 1ull << 56;

// The encoders' helpers trace their steps in the name of the encoder that runs them, pszFunc.
unsigned int MeasureNodeEx(const char* pszFunc, const NodeEx* pNode, EncodePlan& plan, int* pnCurrentDeepLevel,
                           unsigned long long* pnEncodedTotal)
{
    // The depth counter is optional. When given, it is checked on entry, so a tree nested deeper
    // than MAX_RECURSIVE_DEEP_LEVEL fails before any slot is added.
    if (NULL != pnCurrentDeepLevel)
        QOVA_FAIL_IF_IN(pszFunc, *pnCurrentDeepLevel > MAX_RECURSIVE_DEEP_LEVEL, QOVA_E_DER_TOO_DEEP,
                        "Check recursive deep level");

    // The slot is reserved before the recursion so this node's entry precedes its descendants'
    // entries.
    const size_t nIndex = plan.valueLengths.size();
    plan.valueLengths.push_back(0);

    unsigned long long nValueLength = 0;
    unsigned long long nWrittenValue = 0;
    // A constructed node's length is recomputed from its children's measured totals; the stored
    // ValueLength is ignored. This keeps parsed BER pieces and built nodes consistent.
    if (!pNode->vetNodes.empty()) {
        if (NULL != pnCurrentDeepLevel)
            ++*pnCurrentDeepLevel;
        unsigned int nResult = QOVA_OK;
        for (const NodeEx* child : pNode->vetNodes) {
            unsigned long long nChildTotal = 0;
            nResult = MeasureNodeEx(pszFunc, child, plan, pnCurrentDeepLevel, &nChildTotal);
            if (QOVA_OK != nResult)
                break;
            nValueLength += nChildTotal;
            // Each child total is capped at about 2^56, so checking after every addition keeps the
            // running sum far from wrapping.
            if (nValueLength > kMaxValueLength) {
                nResult = QOVA_E_FAIL;
                break;
            }
        }
        if (NULL != pnCurrentDeepLevel)
            --*pnCurrentDeepLevel;
        // The counter is decremented before returning, on both paths, so a caller that reuses it
        // sees it restored.
        if (QOVA_OK != nResult)
            return nResult;
    } else {
        nValueLength = pNode->ValueLength;
        QOVA_FAIL_IF_IN(pszFunc, nValueLength > kMaxValueLength, QOVA_E_FAIL, "Check value length");
        switch (ClassifyLeaf(pNode)) {
        case LeafSource::OwnValue:
            // A leaf may announce more than it holds (the caller appends the rest), never less.
            QOVA_FAIL_IF_IN(pszFunc, pNode->CurrentLength > pNode->ValueLength, QOVA_E_FAIL, "Check value length");
            nWrittenValue = pNode->CurrentLength;
            break;
        case LeafSource::Buffer:
            // A buffer-backed leaf must lie inside its source buffer, with FileLength as that
            // buffer's size; otherwise the writer would read past the buffer.
            QOVA_FAIL_IF_IN(pszFunc,
                            !nodeex_detail::RangeInside(pNode->ValueStartPosition, pNode->ValueLength,
                                                        pNode->FileLength),
                            QOVA_E_FAIL, "Check value range");
            nWrittenValue = pNode->ValueLength;
            break;
        // File ranges are not checked here. A short file shows up as a failed fread while writing.
        case LeafSource::File:
            nWrittenValue = pNode->ValueLength;
            break;
        case LeafSource::None:
            break;
        }
    }

    plan.valueLengths[nIndex] = nValueLength;
    const unsigned long long nHeader = 1 + nodeex_detail::LengthOctetCount(nValueLength);
    // The header always uses the recomputed value length, but only nWrittenValue octets follow it.
    plan.nWrittenSize += nHeader + nWrittenValue;
    *pnEncodedTotal = nHeader + nValueLength;
    return QOVA_OK;
}

// Vector growth in the plan can throw; the throw is turned into QOVA_E_FAIL so no exception leaves
// the encoders.
unsigned int MeasureTree(const char* pszFunc, const NodeEx* pNode, EncodePlan& plan, int* pnCurrentDeepLevel)
{
    try {
        unsigned long long nTotal = 0;
        return MeasureNodeEx(pszFunc, pNode, plan, pnCurrentDeepLevel, &nTotal);
    } catch (const std::bad_alloc&) {
        QOVA_TRACE_STEP_FAILED_IN(pszFunc, "New memory", QOVA_E_FAIL, "std::bad_alloc");
        return QOVA_E_FAIL;
    }
}

// off_t is signed, so positions above LLONG_MAX are refused rather than passed through the cast as
// negative offsets.
bool SeekTo(FILE* file, unsigned long long position)
{
    return position <= static_cast<unsigned long long>(LLONG_MAX) &&
           0 == fseeko(file, static_cast<off_t>(position), SEEK_SET);
}

// Output into the one buffer the memory encoder allocated; every write is checked against it.
class MemorySink
{
public:
    MemorySink(const char* pszFunc, unsigned char* buffer, unsigned long long capacity)
        : m_pszFunc(pszFunc), m_buffer(buffer), m_capacity(capacity)
    {
    }

    // m_position never exceeds m_capacity, because every write is checked first. The subtraction
    // therefore cannot wrap, and an oversized write fails instead of overrunning the buffer.
    bool Put(const unsigned char* data, unsigned long long size)
    {
        if (size > m_capacity - m_position)
            return false;
        memcpy(m_buffer + m_position, data, size);
        m_position += size;
        return true;
    }

    // Reads straight into the output buffer in ASN1_FILE_CHUNK_SIZE pieces after a single bounds
    // check for the whole range. This moves the source file's position.
    unsigned int CopyFromFile(FILE* file, unsigned long long position, unsigned long long size)
    {
        QOVA_FAIL_IF_IN(m_pszFunc, size > m_capacity - m_position, QOVA_E_FAIL, "Check ASN.1 data size");
        QOVA_FAIL_IF_IN(m_pszFunc, !SeekTo(file, position), QOVA_E_FAIL, "fseek");
        while (size > 0) {
            const size_t nChunk = static_cast<size_t>(size < ASN1_FILE_CHUNK_SIZE ? size : ASN1_FILE_CHUNK_SIZE);
            const size_t nRead = fread(m_buffer + m_position, 1, nChunk, file);
            QOVA_FAIL_IF_IN(m_pszFunc, nRead != nChunk, QOVA_E_FAIL, "fread");
            m_position += nChunk;
            size -= nChunk;
        }
        return QOVA_OK;
    }

    unsigned long long Position() const { return m_position; }
    const char* Func() const { return m_pszFunc; }

private:
    const char* m_pszFunc;
    unsigned char* m_buffer;
    unsigned long long m_capacity;
    unsigned long long m_position = 0;
};

// Output to an open stream; a short write fails the encoding.
class FileSink
{
public:
    FileSink(const char* pszFunc, FILE* file) : m_pszFunc(pszFunc), m_file(file) {}

    // m_position advances only after a complete fwrite, so it counts exactly the octets known to
    // be in the stream.
    bool Put(const unsigned char* data, unsigned long long size)
    {
        if (size > 0 && fwrite(data, 1, size, m_file) != size)
            return false;
        m_position += size;
        return true;
    }

    unsigned int CopyFromFile(FILE* file, unsigned long long position, unsigned long long size)
    {
        // The bounce buffer is no larger than the range. The File case only occurs for a non-zero
        // ValueLength, so this allocation never has zero size.
        const size_t nBufferSize = static_cast<size_t>(size < ASN1_FILE_CHUNK_SIZE ? size : ASN1_FILE_CHUNK_SIZE);
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[nBufferSize]);
        QOVA_FAIL_IF_IN(m_pszFunc, NULL == buffer, QOVA_E_FAIL, "New memory");
        QOVA_FAIL_IF_IN(m_pszFunc, !SeekTo(file, position), QOVA_E_FAIL, "fseek");
        while (size > 0) {
            const size_t nChunk = static_cast<size_t>(size < nBufferSize ? size : nBufferSize);
            QOVA_FAIL_IF_IN(m_pszFunc, fread(buffer.get(), 1, nChunk, file) != nChunk, QOVA_E_FAIL, "fread");
            QOVA_FAIL_IF_IN(m_pszFunc, !Put(buffer.get(), nChunk), QOVA_E_FAIL, "fwrite");
            size -= nChunk;
        }
        return QOVA_OK;
    }

    unsigned long long Position() const { return m_position; }
    const char* Func() const { return m_pszFunc; }

private:
    const char* m_pszFunc;
    FILE* m_file;
    unsigned long long m_position = 0;
};

// The second pass. It must walk the tree in the same preorder as MeasureNodeEx so that nIndex
// lines up with each node's planned length.
template <class Sink>
unsigned int WriteNodeEx(const NodeEx* pNode, const EncodePlan& plan, size_t& nIndex, Sink& sink)
{
    // The planned length is used, not pNode->ValueLength, so a stale or BER-derived stored length
    // never reaches the output.
    const unsigned long long nValueLength = plan.valueLengths[nIndex++];
    unsigned char szHeader[1 + nodeex_detail::kMaxLengthOctets];
    szHeader[0] = pNode->Tag;
    const int nLengthOctets = nodeex_detail::WriteLengthOctets(nValueLength, szHeader + 1);
    QOVA_FAIL_IF_IN(sink.Func(), !sink.Put(szHeader, 1 + nLengthOctets), QOVA_E_FAIL, "EncodeASN1Length");

    if (!pNode->vetNodes.empty()) {
        for (const NodeEx* child : pNode->vetNodes) {
            const unsigned int nResult = WriteNodeEx(child, plan, nIndex, sink);
            QOVA_FAIL_IF_IN(sink.Func(), QOVA_OK != nResult, nResult, "EncodeASN1Memory");
        }
        return QOVA_OK;
    }

    // The same classification as the measuring pass, so the octets written match nWrittenValue for
    // this leaf.
    switch (ClassifyLeaf(pNode)) {
    case LeafSource::OwnValue:
        QOVA_FAIL_IF_IN(sink.Func(), !sink.Put(pNode->pbyValue, pNode->CurrentLength), QOVA_E_FAIL, "Write value");
        break;
    case LeafSource::Buffer:
        QOVA_FAIL_IF_IN(sink.Func(), !sink.Put(pNode->pbySource + pNode->ValueStartPosition, pNode->ValueLength),
                        QOVA_E_FAIL, "Write value");
        break;
    case LeafSource::File:
        return sink.CopyFromFile(pNode->fpSource, pNode->ValueStartPosition, pNode->ValueLength);
    case LeafSource::None:
        break;
    }
    return QOVA_OK;
}

}  // namespace

// Both output parameters must arrive empty, with a null pointer and zero size. On success the
// caller owns a new[] buffer holding exactly the measured octets.
unsigned int EncodeASN1ToMemory(NodeEx* pNode, unsigned char** ppEncodedData, int* pnEncodedDataSize,
                                int* pnCurrentDeepLevel)
{
    QOVA_FAIL_IF(NULL == pNode || NULL == ppEncodedData || NULL == pnEncodedDataSize, QOVA_E_FAIL, "Check parameter");
    // The buffer is allocated here, once, for the whole tree.
    QOVA_FAIL_IF(NULL != *ppEncodedData || 0 != *pnEncodedDataSize, QOVA_E_FAIL, "Check parameter");

    EncodePlan plan;
    unsigned int nResult = MeasureTree(__func__, pNode, plan, pnCurrentDeepLevel);
    if (QOVA_OK != nResult)
        return nResult;

    // Since MeasureTree succeeded, this size equals the octets the writer will emit. The buffer is
    // sized to it exactly.
    const unsigned long long nCurrentRequiredLength = plan.nWrittenSize;
    QOVA_FAIL_IF(MAX_ASN1_DATA_MEMORY_SIZE < nCurrentRequiredLength, QOVA_E_DER_TOO_LARGE, "Check ASN.1 data size");

    std::unique_ptr<unsigned char[]> encoded(new (std::nothrow) unsigned char[nCurrentRequiredLength]);
    QOVA_FAIL_IF(NULL == encoded, QOVA_E_FAIL, "New memory");

    MemorySink sink(__func__, encoded.get(), nCurrentRequiredLength);
    size_t nIndex = 0;
    nResult = WriteNodeEx(pNode, plan, nIndex, sink);
    if (QOVA_OK != nResult)
        return nResult;
    // A final guard that the write pass produced exactly what the measuring pass predicted, so the
    // returned size describes the whole buffer.
    QOVA_FAIL_IF(sink.Position() != nCurrentRequiredLength, QOVA_E_FAIL, "Check ASN.1 data size");

    *ppEncodedData = encoded.release();
    *pnEncodedDataSize = static_cast<int>(nCurrentRequiredLength);
    return QOVA_OK;
}

// *pnEncodedDataSize works as an accumulator: the octets written are added to its incoming value.
// This lets several trees be appended to one stream and counted together.
unsigned int EncodeASN1ToFile(NodeEx* pNode, FILE* fpOutFile, int* pnEncodedDataSize, int* pnCurrentDeepLevel)
{
    QOVA_FAIL_IF(NULL == pNode || NULL == fpOutFile || NULL == pnEncodedDataSize, QOVA_E_FAIL, "Check parameter");

    EncodePlan plan;
    unsigned int nResult = MeasureTree(__func__, pNode, plan, pnCurrentDeepLevel);
    if (QOVA_OK != nResult)
        return nResult;
    // The count of octets written is an int.
    QOVA_FAIL_IF(*pnEncodedDataSize < 0 ||
                     plan.nWrittenSize > static_cast<unsigned long long>(INT_MAX - *pnEncodedDataSize),
                 QOVA_E_FAIL, "Check ASN.1 data size");

    FileSink sink(__func__, fpOutFile);
    size_t nIndex = 0;
    // The count is added even when writing fails partway, so it reflects what actually reached the
    // stream.
    nResult = WriteNodeEx(pNode, plan, nIndex, sink);
    *pnEncodedDataSize += static_cast<int>(sink.Position());
    return nResult;
}

// The copy shares fpSource and pbySource with the original, since neither node owns them. It gets
// its own copy of pbyValue and, when withChildren is set, deep copies of every child.
unsigned int DuplicateNodeEx(NodeEx* pExistingNode, NodeEx** copy, bool withChildren)
{
    QOVA_FAIL_IF(NULL == pExistingNode, QOVA_E_FAIL, "Check parameter");
    QOVA_FAIL_IF(NULL == copy, QOVA_E_FAIL, "Check parameter");

    NodeExPtr pNewNode(new (std::nothrow) NodeEx());
    QOVA_FAIL_IF(NULL == pNewNode, QOVA_E_FAIL, "new NodeEx()");

    // The length fields are copied as they are. Without children, the copy still declares the
    // lengths of a subtree it no longer holds.
    pNewNode->fpSource = pExistingNode->fpSource;
    pNewNode->pbySource = pExistingNode->pbySource;
    pNewNode->ValueStartPosition = pExistingNode->ValueStartPosition;
    pNewNode->Tag = pExistingNode->Tag;
    pNewNode->LengthOctetsSize = pExistingNode->LengthOctetsSize;
    pNewNode->ValueLength = pExistingNode->ValueLength;
    pNewNode->CurrentLength = pExistingNode->CurrentLength;
    pNewNode->TotalLength = pExistingNode->TotalLength;
    pNewNode->FileLength = pExistingNode->FileLength;
    pNewNode->InfiniteLength = pExistingNode->InfiniteLength;
    pNewNode->Reserved = pExistingNode->Reserved;
    pNewNode->IndefiniteForm = pExistingNode->IndefiniteForm;
    // The copy is a root of its own: the original's parent may be gone before the copy is.
    pNewNode->pParent = nullptr;

    // A leaf's own value is CurrentLength octets; the copy gets its own array.
    if (nullptr != pExistingNode->pbyValue && 0 != pExistingNode->CurrentLength && pExistingNode->vetNodes.empty()) {
        // Only CurrentLength octets exist in the original array, so that is the size of the copy.
        const unsigned long long nValueSize = pExistingNode->CurrentLength;
        pNewNode->pbyValue = new (std::nothrow) unsigned char[nValueSize];
        QOVA_FAIL_IF(NULL == pNewNode->pbyValue, QOVA_E_FAIL, "New memory");
        memcpy(pNewNode->pbyValue, pExistingNode->pbyValue, nValueSize);
    }

    // If a child copy fails, pNewNode's destructor frees the children already attached, so nothing
    // leaks.
    if (withChildren) {
        try {
            pNewNode->vetNodes.reserve(pExistingNode->vetNodes.size());
        } catch (const std::bad_alloc&) {
            QOVA_TRACE_STEP_FAILED("New memory", QOVA_E_FAIL, "std::bad_alloc");
            return QOVA_E_FAIL;
        }
        for (NodeEx* child : pExistingNode->vetNodes) {
            NodeEx* pChildCopy = nullptr;
            const unsigned int nResult = DuplicateNodeEx(child, &pChildCopy, true);
            QOVA_FAIL_IF(QOVA_OK != nResult, QOVA_E_FAIL, "DuplicateNodeEx");
            // Re-parent only: the copied lengths already count the children.
            pChildCopy->pParent = pNewNode.get();
            // The child is attached directly, not through AddChild. AddChild would add the child's
            // lengths a second time.
            pNewNode->vetNodes.push_back(pChildCopy);
        }
    }

    *copy = pNewNode.release();
    return QOVA_OK;
}

void PrintNodeEx(NodeEx* node)
{
    if (nullptr == node || !QovaLogEnabled())
        return;
    if (node->Tag < 0x20)
        TRACE(3, "Primitive ASN.1 value");
    TRACE(3, "Tag:0x%x  ;Value Length:0x%x   ;Value Start Position:0x%x", node->Tag,
          static_cast<unsigned int>(node->ValueLength), static_cast<unsigned int>(node->ValueStartPosition));
}

// A valueLength of 0 leaves pbyValue null. Such a leaf is encoded as its tag and a zero length;
// for example, tag 0x05 gives the NULL 05 00.
unsigned int CreateLeafNodeEx(unsigned char tag, const unsigned char* value, int valueLength, NodeEx** node)
{
    QOVA_FAIL_IF(NULL == node || valueLength < 0 || (NULL == value && 0 != valueLength), QOVA_E_FAIL,
                 "Check parameter");
    NodeExPtr pNode(new (std::nothrow) NodeEx());
    QOVA_FAIL_IF(NULL == pNode, QOVA_E_FAIL, "new NodeEx()");
    pNode->Tag = tag;
    // The node owns a private copy of the caller's octets, so the caller's buffer may be freed
    // after this returns.
    if (valueLength > 0) {
        pNode->pbyValue = new (std::nothrow) unsigned char[valueLength];
        QOVA_FAIL_IF(NULL == pNode->pbyValue, QOVA_E_FAIL, "New memory");
        memcpy(pNode->pbyValue, value, valueLength);
    }
    pNode->ValueLength = static_cast<unsigned long long>(valueLength);
    pNode->CurrentLength = static_cast<unsigned long long>(valueLength);
    *node = pNode.release();
    return QOVA_OK;
}

// The container starts with zero lengths. Its sizes come only from later AddChild calls.
unsigned int CreateContainerNodeEx(unsigned char tag, NodeEx** node)
{
    QOVA_FAIL_IF(NULL == node, QOVA_E_FAIL, "Check parameter");
    NodeEx* pNode = new (std::nothrow) NodeEx();
    QOVA_FAIL_IF(NULL == pNode, QOVA_E_FAIL, "new NodeEx()");
    pNode->Tag = tag;
    *node = pNode;
    return QOVA_OK;
}

// Both offset and length are capped at 2^56, so FileLength = offset + length cannot wrap. The node
// borrows the stream, which must stay open until the tree has been encoded.
unsigned int CreateFileLeafNodeEx(unsigned char tag, FILE* file, unsigned long long offset,
                                  unsigned long long length, NodeEx** node)
{
    QOVA_FAIL_IF(NULL == file || NULL == node || length > kMaxValueLength || offset > kMaxValueLength, QOVA_E_FAIL,
                 "Check parameter");
    NodeEx* pNode = new (std::nothrow) NodeEx();
    QOVA_FAIL_IF(NULL == pNode, QOVA_E_FAIL, "new NodeEx()");
    pNode->Tag = tag;
    pNode->fpSource = file;
    pNode->ValueStartPosition = offset;
    pNode->ValueLength = length;
    // The value is written by the memory encoder too, so it counts towards the tree's size.
    pNode->CurrentLength = length;
    // Setting FileLength to the end of the range lets the buffer-path range checks work unchanged.
    // A file leaf never takes those paths, though, because pbySource stays null.
    pNode->FileLength = offset + length;
    *node = pNode;
    return QOVA_OK;
}

// Copies count octets starting at offset within the value. Octets the node holds are checked
// against CurrentLength, while borrowed sources are checked against ValueLength.
unsigned int ReadNodeExValue(const NodeEx* node, unsigned long long offset, unsigned char* dest,
                             unsigned long long count)
{
    QOVA_FAIL_IF(NULL == node || (NULL == dest && 0 != count), QOVA_E_FAIL, "Check parameter");
    // The own-value case is taken first, mirroring ClassifyLeaf, so a leaf that was appended to
    // reads its own octets.
    if (nullptr != node->pbyValue && 0 != node->CurrentLength) {
        QOVA_FAIL_IF(!nodeex_detail::RangeInside(offset, count, node->CurrentLength), QOVA_E_FAIL, "Check value range");
        if (count > 0)
            memcpy(dest, node->pbyValue + offset, count);
        return QOVA_OK;
    }
    QOVA_FAIL_IF(!nodeex_detail::RangeInside(offset, count, node->ValueLength), QOVA_E_FAIL, "Check value range");
    if (0 == count)
        return QOVA_OK;
    // ValueStartPosition is relative to the source buffer or file. For example, a value starting
    // at 10 read from offset 3 begins at source position 13.
    const unsigned long long nStart = node->ValueStartPosition + offset;
    if (nullptr != node->pbySource) {
        QOVA_FAIL_IF(!nodeex_detail::RangeInside(nStart, count, node->FileLength), QOVA_E_FAIL, "Check value range");
        memcpy(dest, node->pbySource + nStart, count);
        return QOVA_OK;
    }
    // For a file-backed node, the stream is left positioned after the octets read; readers that
    // care restore it themselves.
    QOVA_FAIL_IF(NULL == node->fpSource, QOVA_E_FAIL, "Check value range");
    QOVA_FAIL_IF(!SeekTo(node->fpSource, nStart), QOVA_E_FAIL, "fseek");
    QOVA_FAIL_IF(fread(dest, 1, count, node->fpSource) != count, QOVA_E_FAIL, "fread");
    return QOVA_OK;
}

// Returns a borrowed pointer to the value, or null when the value exists only in a file or falls
// outside its source buffer. The pointer is valid only while the node, or its source buffer,
// lives.
const unsigned char* GetNodeExValuePointer(const NodeEx* node)
{
    if (nullptr == node)
        return nullptr;
    // Returned even when CurrentLength is 0, in which case the pointer may cover no valid octets.
    if (nullptr != node->pbyValue)
        return node->pbyValue;
    if (nullptr != node->pbySource &&
        nodeex_detail::RangeInside(node->ValueStartPosition, node->ValueLength, node->FileLength))
        return node->pbySource + node->ValueStartPosition;
    return nullptr;
}
