// CMS ContentInfo / EnvelopedData nodes, identifiers and algorithm identifiers, and the envelope
// readers.
#include "CMSStructures.h"

#include "DerStructureDetail.h"
#include "NodeExDetail.h"
#include "QovaTrace.h"
#include "KernelHolders.h"
#include "SslTraceDetail.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using Bytes = std::unique_ptr<unsigned char[]>;
using Text = std::unique_ptr<char[]>;
using namespace der_detail;

// Version number that Encode_CMSEnvelope writes into both the KeyTransRecipientInfo and the
// EnvelopedData; the readers below never look at either version element (index 0 of those nodes).
constexpr int kEnvelopeVersion = 2;

// Trace reasons handed to ReadObjectIdentifierText when the key-encryption algorithm OID of the
// recipient cannot be turned into text.
constexpr IdentifierReasons kKeyEncryptionAlgReasons = {
    "NULL == pstKeyEncryptionAlgOid", "0 == nKeyEncryptionAlgOidLength", "nResult != nKeyEncryptionAlgOidLength"};
// The same three trace reasons for the content-encryption algorithm OID inside
// EncryptedContentInfo.
constexpr IdentifierReasons kContentEncryptionAlgReasons = {"NULL == pstContentEncryptionAlgOid",
                                                             "0 == nContentEncryptionAlgOidLength",
                                                             "nResult != nContentEncryptionAlgOidLength"};

// The shape is checked by child counts, the content's tags and the length form of primitive
// elements; a mismatch is traced with the reason "true".
#define CHECK_ENVELOPE_NODES(func, ok)                                                                     \
    do {                                                                                                   \
        if (!(ok)) {                                                                                       \
            QOVA_TRACE_STEP_FAILED_IN((func), "Check CMS envelope nodes", QOVA_E_ENVELOPE_SHAPE, "true"); \
            return QOVA_E_ENVELOPE_SHAPE;                                                                  \
        }                                                                                                  \
    } while (0)

// Exact child count, not a minimum. Each index taken into vetNodes below comes only after a
// matching check has passed, so it is in range. The node itself must be non-null.
bool HasChildren(const NodeEx* node, size_t count)
{
    return node->vetNodes.size() == count;
}

// What the envelope readers found; only the requested parts are copied.
struct EnvelopeParts
{
    // Set from the caller's output pointers. A part that is not wanted is still shape-checked, and
    // both OIDs are still parsed, but nothing is kept for it.
    bool wantRid = false, wantKey = false, wantContent = false, wantKeyOid = false, wantContentOid = false,
         wantParameters = false;
    // Selects how the encrypted content is returned: true duplicates its node into contentNode,
    // false joins its octets into content.
    bool fileForm = false;
    // Owned buffers that HandOut moves to the caller on success; on any failure they are freed
    // with the EnvelopeParts.
    Bytes rid, key, content, parameters;
    // Lengths stay 0 for parts that were not copied, so HandOut reports 0 for them.
    int ridLength = 0, keyLength = 0, contentLength = 0, parametersLength = 0;
    Text keyOid, contentOid;
    int keyOidLength = 0, contentOidLength = 0;
    // Filled only in file form, and only when the content is wanted.
    NodeExPtr contentNode;
};

// The checks and copies both readers share, in the order the envelope is laid out.
unsigned int ReadEnvelopeTree(const char* pszFunc, NodeEx* pCMSEnvelope, EnvelopeParts& parts)
{
    // Expected tree is ContentInfo{type, [0]{EnvelopedData{version, RecipientInfos{one
    // recipient{version, rid, keyAlg{oid, params}, encryptedKey}}, EncryptedContentInfo{type,
    // contentAlg{oid, params}, [0] content}}}}. The whole tree is searched first, so a hit fails
    // before any index is taken.
    CHECK_ENVELOPE_NODES(pszFunc, nullptr == FindIndefinitePrimitive(pCMSEnvelope));
    // Only the two children of ContentInfo are counted; the content type at index 0 is neither
    // read nor compared.
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pCMSEnvelope, 2));
    NodeEx* pExplicit = pCMSEnvelope->vetNodes[1];
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pExplicit, 1));
    NodeEx* pEnvelopedData = pExplicit->vetNodes[0];
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pEnvelopedData, 3));
    NodeEx* pRecipientInfos = pEnvelopedData->vetNodes[1];
    // Exactly one recipient is accepted; a RecipientInfos set holding two recipients fails with
    // QOVA_E_ENVELOPE_SHAPE.
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pRecipientInfos, 1));
    NodeEx* pRecipient = pRecipientInfos->vetNodes[0];
    // Children are version, rid, keyEncryptionAlgorithm and encryptedKey, which matches the order
    // ConstructNode_KeyTransRecipientInfo adds them.
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pRecipient, 4));
    NodeEx* pRid = pRecipient->vetNodes[1];
    // The rid must be a leaf. A constructed identifier, such as an IssuerAndSerialNumber SEQUENCE,
    // fails here even when the caller does not want the rid.
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pRid, 0));

    unsigned int nResult = QOVA_OK;
    if (parts.wantRid) {
        nResult = CopyNodeValue(pszFunc, pRid, 0, parts.rid, parts.ridLength);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "Copy recipient identifier");
    }

    NodeEx* pKeyEncryptionAlgorithm = pRecipient->vetNodes[2];
    // Both the OID and a parameters element must be present. An AlgorithmIdentifier with its
    // parameters omitted has one child and fails the shape check.
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pKeyEncryptionAlgorithm, 2) &&
                                      HasChildren(pKeyEncryptionAlgorithm->vetNodes[0], 0));
    Text keyOid;
    int nKeyOidLength = 0;
    // Always parsed, so a malformed OID fails the whole read even when the caller did not ask for
    // it. When it is not wanted, keyOid is freed at the end of the function.
    nResult = ReadObjectIdentifierText(pszFunc, pKeyEncryptionAlgorithm->vetNodes[0], kKeyEncryptionAlgReasons, keyOid,
                                       nKeyOidLength);
    if (QOVA_OK != nResult)
        return nResult;
    if (parts.wantKeyOid) {
        parts.keyOid = std::move(keyOid);
        parts.keyOidLength = nKeyOidLength;
    }

    // The encryptedKey sits at index 3 and must be a primitive leaf.
    NodeEx* pEncryptedKey = pRecipient->vetNodes[3];
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pEncryptedKey, 0));
    if (parts.wantKey) {
        nResult = CopyNodeValue(pszFunc, pEncryptedKey, 0, parts.key, parts.keyLength);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "Copy encrypted key");
    }

    NodeEx* pEncryptedContentInfo = pEnvelopedData->vetNodes[2];
    // Three children means the optional encryptedContent must be present. An EncryptedContentInfo
    // without content fails the shape check.
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pEncryptedContentInfo, 3));
    NodeEx* pContentEncryptionAlgorithm = pEncryptedContentInfo->vetNodes[1];
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pContentEncryptionAlgorithm, 2) &&
                                      HasChildren(pContentEncryptionAlgorithm->vetNodes[0], 0));
    Text contentOid;
    int nContentOidLength = 0;
    nResult = ReadObjectIdentifierText(pszFunc, pContentEncryptionAlgorithm->vetNodes[0],
                                       kContentEncryptionAlgReasons, contentOid, nContentOidLength);
    if (QOVA_OK != nResult)
        return nResult;
    if (parts.wantContentOid) {
        parts.contentOid = std::move(contentOid);
        parts.contentOidLength = nContentOidLength;
    }

    // Parameters must be primitive, so constructed parameters such as a SEQUENCE fail here. A
    // zero-length value, like the encoding of NULL, is not copied: the caller then gets a null
    // buffer and length 0.
    NodeEx* pParameters = pContentEncryptionAlgorithm->vetNodes[1];
    CHECK_ENVELOPE_NODES(pszFunc, HasChildren(pParameters, 0));
    if (parts.wantParameters && 0 != pParameters->ValueLength) {
        nResult = CopyNodeValue(pszFunc, pParameters, 0, parts.parameters, parts.parametersLength);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "Copy content encryption parameters");
    }

    // The implicit [0] is the ciphertext itself or, from a streaming writer, a constructed [0] of
    // OCTET STRING pieces; both forms take the same pieces: the file form streams them one by one,
    // the memory form joins them.
    NodeEx* pEncryptedContent = pEncryptedContentInfo->vetNodes[2];
    // Pieces are collected in both forms, so the content's tag and piece structure are checked
    // even when the content is not wanted.
    std::vector<const NodeEx*> pieces;
    CHECK_ENVELOPE_NODES(pszFunc, CollectOctetStringPieces(pEncryptedContent, kTagContext0, pieces));
    if (parts.fileForm) {
        if (parts.wantContent) {
            NodeEx* pCopy = nullptr;
            // A copy is taken because pCMSEnvelope, which owns the original node, is freed when
            // the calling decoder returns; the copy keeps the pieces alive for the caller.
            nResult = DuplicateNodeEx(pEncryptedContent, &pCopy, true);
            QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "DuplicateNodeEx");
            parts.contentNode.reset(pCopy);
        }
    } else if (parts.wantContent) {
        // Memory form: the pieces are joined into one buffer. For a single primitive [0] the
        // result is that node's value.
        nResult = CopyJoinedPieces(pszFunc, pieces, 1, parts.content, parts.contentLength);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "Copy encrypted content");
    }
    // Parts that were requested stay in parts; nothing reaches the caller until the decoder calls
    // HandOut.
    return QOVA_OK;
}

// The buffer pointer and the length pointer are each optional. With a null buffer pointer and a
// non-null length pointer, the length is reported while the buffer stays in value and is freed
// with the parts. An empty value hands out nullptr.
template <class T>
void HandOut(std::unique_ptr<T[]>& value, int length, T** out, int* outLength)
{
    if (nullptr != out)
        *out = value.release();
    if (nullptr != outLength)
        *outLength = length;
}

}  // namespace

// Looks up the OpenSSL object for the NID and converts it to dotted text through IdentifierText.
// The caller owns *oid only on QOVA_OK; on failure neither output is written. OBJ_nid2obj returns
// NULL for an unknown NID, which maps to QOVA_E_FAIL.
unsigned int GetOIDFromNID(int nid, char** oid, int* oidLength)
{
    QOVA_FAIL_IF(NULL == oid || NULL == oidLength, QOVA_E_INVALIDARG, "Check parameter");

    const ASN1_OBJECT* pASN1Obj = OBJ_nid2obj(nid);
    QOVA_FAIL_IF_SSL(NULL == pASN1Obj, QOVA_E_FAIL, "OBJ_nid2obj");

    Text text;
    int nOIDLen = 0;
    // Static so the reason strings outlive every call that traces them.
    static constexpr IdentifierReasons kReasons = {"NULL == pASN1Obj", "0 == nOIDLen", "nResult != nOIDLen"};
    const unsigned int nResult = IdentifierText(__func__, pASN1Obj, kReasons, text, nOIDLen);
    if (QOVA_OK != nResult)
        return nResult;

    *oid = text.release();
    *oidLength = nOIDLen;
    return QOVA_OK;
}

// Turns dotted text into DER. Example: "1.2.3" gives the content octets 0x2A 0x03 (40*1+2 = 42,
// then 3). With wrap false only those two octets are returned; with wrap true they go through
// ASN1Encode under kTagOid.
unsigned int Encode_ObjectIdentifier(const char* oid, unsigned char** out, int* outLength, bool wrap)
{
    QOVA_FAIL_IF(NULL == oid || NULL == out || NULL == outLength, QOVA_E_INVALIDARG, "Check parameter");

    // First pass with a NULL buffer only measures the size. The -1 makes OpenSSL take the length
    // of oid from its terminator.
    int nValueLength = a2d_ASN1_OBJECT(NULL, 0, oid, -1);
    QOVA_FAIL_IF_SSL(nValueLength <= 0, QOVA_E_FAIL, "a2d_ASN1_OBJECT");

    // nothrow allocation, so running out of memory shows as a null pointer and becomes QOVA_E_FAIL
    // rather than an exception.
    Bytes value(new (std::nothrow) unsigned char[nValueLength]);
    QOVA_FAIL_IF(NULL == value, QOVA_E_FAIL, "New memory");
    // Second pass fills the buffer. Its result replaces the measured size, so the length handed
    // out is the one actually written.
    nValueLength = a2d_ASN1_OBJECT(value.get(), nValueLength, oid, -1);
    QOVA_FAIL_IF_SSL(nValueLength <= 0, QOVA_E_FAIL, "a2d_ASN1_OBJECT");

    if (!wrap) {
        *out = value.release();
        *outLength = nValueLength;
        return QOVA_OK;
    }
    // ASN1Encode allocates a new buffer that the caller owns; the unwrapped value is freed on
    // return.
    unsigned char* pbyEncoded = nullptr;
    int nEncodedLength = 0;
    const unsigned int nResult = ASN1Encode(kTagOid, value.get(), nValueLength, &pbyEncoded, &nEncodedLength);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ASN1Encode");
    *out = pbyEncoded;
    *outLength = nEncodedLength;
    return QOVA_OK;
}

// Builds AlgorithmIdentifier content as the OID TLV followed by the parameters bytes copied as
// they are, so parameters must already be DER (Encode_CMSEnvelope passes kNullParameters). A null
// oid is rejected inside Encode_ObjectIdentifier.
unsigned int Encode_AlgorithmIdentifier(const char* oid, unsigned char* parameters, int parametersLength,
                                        unsigned char** out, int* outLength, bool wrap)
{
    QOVA_FAIL_IF(NULL == out || NULL == outLength || BadBuffer(parameters, parametersLength), QOVA_E_INVALIDARG,
                 "Check parameter");

    unsigned char* pbyOid = nullptr;
    int nOidLength = 0;
    unsigned int nResult = Encode_ObjectIdentifier(oid, &pbyOid, &nOidLength, true);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "Encode_ObjectIdentifier");
    // Owns the OID TLV from here, so every later failure frees it.
    Bytes oidTLV(pbyOid);

    // The sum is computed in long long. Example: an 11-byte OID with INT_MAX-5 parameter bytes
    // would exceed INT_MAX and is rejected instead of wrapping to a negative size.
    QOVA_FAIL_IF(static_cast<long long>(nOidLength) + parametersLength > INT_MAX, QOVA_E_FAIL, "Check length");
    const int nContentLength = nOidLength + parametersLength;
    Bytes content(new (std::nothrow) unsigned char[nContentLength]);
    QOVA_FAIL_IF(NULL == content, QOVA_E_FAIL, "New memory");
    memcpy(content.get(), oidTLV.get(), nOidLength);
    // Skipped when there are no parameters, so a null parameters pointer with length 0 is never
    // passed to memcpy.
    if (parametersLength > 0)
        memcpy(content.get() + nOidLength, parameters, parametersLength);

    // With wrap false the SEQUENCE content is returned without its own header.
    // ConstructNode_AlgorithmIdentifier uses this as a leaf value.
    if (!wrap) {
        *out = content.release();
        *outLength = nContentLength;
        return QOVA_OK;
    }
    unsigned char* pbyEncoded = nullptr;
    int nEncodedLength = 0;
    nResult = ASN1Encode(kTagSequence, content.get(), nContentLength, &pbyEncoded, &nEncodedLength);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ASN1Encode");
    *out = pbyEncoded;
    *outLength = nEncodedLength;
    return QOVA_OK;
}

// Asks for the unwrapped OID so the leaf's kTagOid header is written by the node encoder and not
// twice. The value buffer is freed on return either way.
unsigned int ConstructNode_ObjectIdentifier(const char* oid, NodeEx** node)
{
    QOVA_FAIL_IF(NULL == node, QOVA_E_INVALIDARG, "Check parameter");
    unsigned char* pbyValue = nullptr;
    int nValueLength = 0;
    unsigned int nResult = Encode_ObjectIdentifier(oid, &pbyValue, &nValueLength, false);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "Encode_ObjectIdentifier");
    Bytes value(pbyValue);
    nResult = CreateLeafNodeEx(kTagOid, value.get(), nValueLength, node);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(ObjectIdentifier)");
    return QOVA_OK;
}

// Produces a SEQUENCE leaf whose value is the already encoded OID and parameters. The node has no
// children in this tree; its inner structure exists only as bytes.
unsigned int ConstructNode_AlgorithmIdentifier(const char* oid, unsigned char* parameters, int parametersLength,
                                               NodeEx** node)
{
    QOVA_FAIL_IF(NULL == node, QOVA_E_INVALIDARG, "Check parameter");
    unsigned char* pbyValue = nullptr;
    int nValueLength = 0;
    unsigned int nResult = Encode_AlgorithmIdentifier(oid, parameters, parametersLength, &pbyValue, &nValueLength,
                                                      false);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "Encode_AlgorithmIdentifier");
    Bytes value(pbyValue);
    nResult = CreateLeafNodeEx(kTagSequence, value.get(), nValueLength, node);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(AlgorithmIdentifier)");
    return QOVA_OK;
}

// Each child is held by a NodeExPtr as soon as it exists, so a failure at any step frees those
// already built. The children move into the container only after the container was created.
unsigned int ConstructNode_KeyTransRecipientInfo(int version, unsigned char* rid, int ridLength,
                                                 const char* keyEncryptionOID, unsigned char* parameters,
                                                 int parametersLength, unsigned char* encryptedKey,
                                                 int encryptedKeyLength, NodeEx** node)
{
    QOVA_FAIL_IF(NULL == node || BadBuffer(rid, ridLength) || BadBuffer(encryptedKey, encryptedKeyLength),
                 QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    unsigned int nResult = CreateVersionLeaf(version, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(version)");
    NodeExPtr pVersion(pNode);

    // The rid is written as a primitive [0], the form the reader's leaf check on index 1 accepts.
    nResult = CreateLeafNodeEx(kTagContext0, rid, ridLength, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(rid)");
    NodeExPtr pRid(pNode);

    nResult = ConstructNode_AlgorithmIdentifier(keyEncryptionOID, parameters, parametersLength, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_AlgorithmIdentifier");
    NodeExPtr pAlgorithm(pNode);

    nResult = CreateLeafNodeEx(kTagOctetString, encryptedKey, encryptedKeyLength, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(encryptedKey)");
    NodeExPtr pEncryptedKey(pNode);

    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(KeyTransRecipientInfo)");
    // The order fixes the indices the reader uses: rid [1], algorithm [2], encryptedKey [3].
    pNode->AddChild(pVersion.release());
    pNode->AddChild(pRid.release());
    pNode->AddChild(pAlgorithm.release());
    pNode->AddChild(pEncryptedKey.release());
    *node = pNode;
    return QOVA_OK;
}

// A negative content length is rejected. A null encryptedContent is allowed for the streaming case
// described below.
unsigned int ConstructNode_EncryptedContentInfo(const char* contentTypeOID, const char* contentEncryptionOID,
                                                unsigned char* parameters, int parametersLength,
                                                unsigned char* encryptedContent, int encryptedContentLength,
                                                NodeEx** node)
{
    QOVA_FAIL_IF(NULL == node || encryptedContentLength < 0, QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    unsigned int nResult = ConstructNode_ObjectIdentifier(contentTypeOID, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_ObjectIdentifier");
    NodeExPtr pContentType(pNode);

    nResult = ConstructNode_AlgorithmIdentifier(contentEncryptionOID, parameters, parametersLength, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_AlgorithmIdentifier");
    NodeExPtr pAlgorithm(pNode);

    // Without content octets the node still announces their length: the caller streams them
    // after the encoded envelope.
    nResult = CreateLeafNodeEx(kTagContext0, encryptedContent, encryptedContent ? encryptedContentLength : 0, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(encryptedContent)");
    NodeExPtr pContent(pNode);
    // Overrides whatever length the leaf got from the value. Example: a NULL content with length
    // 4096 creates an empty leaf whose header still announces 4096 octets.
    pContent->ValueLength = static_cast<unsigned long long>(encryptedContentLength);

    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(EncryptedContentInfo)");
    pNode->AddChild(pContentType.release());
    pNode->AddChild(pAlgorithm.release());
    pNode->AddChild(pContent.release());
    *node = pNode;
    return QOVA_OK;
}

unsigned int ConstructNode_EnvelopedData(int version, NodeEx* recipientInfos, NodeEx* encryptedContentInfo,
                                         NodeEx** node)
{
    // Ownership of both children is taken on entry, before the parameter check. A null node
    // argument or a later failure therefore frees them, and callers must not free them after the
    // call.
    NodeExPtr pRecipientInfos(recipientInfos);
    NodeExPtr pEncryptedContentInfo(encryptedContentInfo);
    QOVA_FAIL_IF(NULL == node, QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    unsigned int nResult = CreateVersionLeaf(version, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(version)");
    NodeExPtr pVersion(pNode);

    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(EnvelopedData)");
    // version, recipientInfos, encryptedContentInfo; the reader expects RecipientInfos at index 1
    // and EncryptedContentInfo at index 2.
    pNode->AddChild(pVersion.release());
    pNode->AddChild(pRecipientInfos.release());
    pNode->AddChild(pEncryptedContentInfo.release());
    *node = pNode;
    return QOVA_OK;
}

// Unlike ConstructNode_EnvelopedData, content is not owned on failure: the caller keeps and frees
// it unless QOVA_OK is returned.
unsigned int ConstructNode_ContentInfo(const char* contentTypeOID, NodeEx* content, NodeEx** node)
{
    QOVA_FAIL_IF(NULL == node, QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    unsigned int nResult = ConstructNode_ObjectIdentifier(contentTypeOID, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_ObjectIdentifier");
    NodeExPtr pContentType(pNode);

    // The explicit [0] is a container wrapping the content, giving the reader its one-child
    // pExplicit level.
    nResult = CreateContainerNodeEx(kTagExplicit0, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(contex0)");
    NodeExPtr pExplicit(pNode);

    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(ContentInfo)");
    // Nothing can fail from here on: the content changes hands only now.
    pExplicit->AddChild(content);
    pNode->AddChild(pContentType.release());
    pNode->AddChild(pExplicit.release());
    *node = pNode;
    return QOVA_OK;
}

// Builds the tree bottom-up: recipient, a SET holding that one recipient, EncryptedContentInfo,
// EnvelopedData, ContentInfo. It then encodes the whole tree into one buffer that the caller owns.
// Each intermediate node is held by a NodeExPtr until the next level takes it.
unsigned int Encode_CMSEnvelope(const char* contentTypeOID, unsigned char* recipientKeyID, int recipientKeyIDLength,
                                const char* keyEncryptionOID, unsigned char* encryptedKey, int encryptedKeyLength,
                                const char* encryptedContentTypeOID, const char* contentEncryptionOID,
                                unsigned char* contentEncryptionParameters, int contentEncryptionParametersLength,
                                unsigned char* encryptedContent, int encryptedContentLength, unsigned char** out,
                                int* outLength)
{
    QOVA_FAIL_IF(NULL == out || NULL == outLength, QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    unsigned int nResult = ConstructNode_KeyTransRecipientInfo(
        kEnvelopeVersion, recipientKeyID, recipientKeyIDLength, keyEncryptionOID,
        const_cast<unsigned char*>(kNullParameters), sizeof(kNullParameters), encryptedKey, encryptedKeyLength, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_KeyTransRecipientInfo");
    NodeExPtr pRecipient(pNode);

    nResult = CreateContainerNodeEx(kTagSet, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(RecipientInfos)");
    NodeExPtr pRecipientInfos(pNode);
    pRecipientInfos->AddChild(pRecipient.release());

    nResult = ConstructNode_EncryptedContentInfo(encryptedContentTypeOID, contentEncryptionOID,
                                                 contentEncryptionParameters, contentEncryptionParametersLength,
                                                 encryptedContent, encryptedContentLength, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_EncryptedContentInfo");
    NodeExPtr pEncryptedContentInfo(pNode);

    // Released before the call because ConstructNode_EnvelopedData owns its children from entry,
    // even when it fails.
    nResult = ConstructNode_EnvelopedData(kEnvelopeVersion, pRecipientInfos.release(),
                                          pEncryptedContentInfo.release(), &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_EnvelopedData");
    NodeExPtr pEnvelopedData(pNode);

    // get(), not release(): ConstructNode_ContentInfo takes the content only on success, so
    // ownership is given up just after the check.
    nResult = ConstructNode_ContentInfo(contentTypeOID, pEnvelopedData.get(), &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_ContentInfo");
    pEnvelopedData.release();
    NodeExPtr pContentInfo(pNode);

    unsigned char* pbyEncoded = nullptr;
    int nEncodedLength = 0;
    int nCurrentDeepLevel = 0;
    // The depth counter starts at 0 for the top-level ContentInfo. pContentInfo frees the whole
    // tree after encoding.
    nResult = EncodeASN1ToMemory(pContentInfo.get(), &pbyEncoded, &nEncodedLength, &nCurrentDeepLevel);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "EncodeASN1ToMemory");
    *out = pbyEncoded;
    *outLength = nEncodedLength;
    return QOVA_OK;
}

// A part is wanted when either its buffer pointer or its length pointer is non-null. On any
// failure no output is written. On success the caller owns every buffer handed out.
unsigned int Decode_CMSEnvelopeData(unsigned char* data, int dataLength, unsigned char** recipientKeyID,
                                    int* recipientKeyIDLength, unsigned char** encryptedKey, int* encryptedKeyLength,
                                    unsigned char** encryptedContent, int* encryptedContentLength,
                                    char** keyEncryptionOID, int* keyEncryptionOIDLength, char** contentEncryptionOID,
                                    int* contentEncryptionOIDLength, unsigned char** contentEncryptionParameters,
                                    int* contentEncryptionParametersLength)
{
    QOVA_FAIL_IF(NULL == data || dataLength <= 0, QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    // The cast is from a length already checked to be positive.
    const unsigned int nResult = DecodeASN1MemoryEx(data, static_cast<unsigned long>(dataLength), &pNode);
    // Wrapped before the result check, so a tree returned alongside a failure code is still freed.
    NodeExPtr pCMSEnvelope(pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult || NULL == pCMSEnvelope, QOVA_E_FAIL, "DecodeASN1MemoryEx");

    EnvelopeParts parts;
    parts.wantRid = recipientKeyID || recipientKeyIDLength;
    parts.wantKey = encryptedKey || encryptedKeyLength;
    parts.wantContent = encryptedContent || encryptedContentLength;
    parts.wantKeyOid = keyEncryptionOID || keyEncryptionOIDLength;
    parts.wantContentOid = contentEncryptionOID || contentEncryptionOIDLength;
    parts.wantParameters = contentEncryptionParameters || contentEncryptionParametersLength;
    const unsigned int nReadResult = ReadEnvelopeTree(__func__, pCMSEnvelope.get(), parts);
    if (QOVA_OK != nReadResult)
        return nReadResult;

    // Outputs are handed out only after the whole tree has been read, so a failed read never
    // leaves some outputs set and others not.
    HandOut(parts.rid, parts.ridLength, recipientKeyID, recipientKeyIDLength);
    HandOut(parts.key, parts.keyLength, encryptedKey, encryptedKeyLength);
    HandOut(parts.content, parts.contentLength, encryptedContent, encryptedContentLength);
    HandOut(parts.keyOid, parts.keyOidLength, keyEncryptionOID, keyEncryptionOIDLength);
    HandOut(parts.contentOid, parts.contentOidLength, contentEncryptionOID, contentEncryptionOIDLength);
    HandOut(parts.parameters, parts.parametersLength, contentEncryptionParameters, contentEncryptionParametersLength);
    return QOVA_OK;
}

// Same checks as Decode_CMSEnvelopeData, but the encrypted content is not copied: the caller gets
// a duplicated [0] node to stream its pieces from. That node is wanted only when
// encryptedContentNode is non-null.
unsigned int Decode_CMSEnvelopeFile(FILE* file, unsigned char** recipientKeyID, int* recipientKeyIDLength,
                                    unsigned char** encryptedKey, int* encryptedKeyLength,
                                    NodeEx** encryptedContentNode, char** keyEncryptionOID,
                                    int* keyEncryptionOIDLength, char** contentEncryptionOID,
                                    int* contentEncryptionOIDLength, unsigned char** contentEncryptionParameters,
                                    int* contentEncryptionParametersLength)
{
    QOVA_FAIL_IF(NULL == file, QOVA_E_INVALIDARG, "Check parameter");
    // Constructed before decoding so it lives for the whole decode and read of the file.
    FilePositionGuard position(file);

    NodeEx* pNode = nullptr;
    const unsigned int nResult = DecodeASN1FileEx(file, &pNode);
    NodeExPtr pCMSEnvelope(pNode);
    // A tree returned with an error is already owned by pCMSEnvelope and is freed on this early
    // return.
    QOVA_FAIL_IF(QOVA_OK != nResult || NULL == pCMSEnvelope, QOVA_E_FAIL, "DecodeASN1FileEx");

    EnvelopeParts parts;
    parts.fileForm = true;
    parts.wantRid = recipientKeyID || recipientKeyIDLength;
    parts.wantKey = encryptedKey || encryptedKeyLength;
    parts.wantContent = NULL != encryptedContentNode;
    parts.wantKeyOid = keyEncryptionOID || keyEncryptionOIDLength;
    parts.wantContentOid = contentEncryptionOID || contentEncryptionOIDLength;
    parts.wantParameters = contentEncryptionParameters || contentEncryptionParametersLength;
    const unsigned int nReadResult = ReadEnvelopeTree(__func__, pCMSEnvelope.get(), parts);
    if (QOVA_OK != nReadResult)
        return nReadResult;

    HandOut(parts.rid, parts.ridLength, recipientKeyID, recipientKeyIDLength);
    HandOut(parts.key, parts.keyLength, encryptedKey, encryptedKeyLength);
    // Non-null only in this case, since wantContent followed the same pointer; the caller then
    // owns the copy.
    if (NULL != encryptedContentNode)
        *encryptedContentNode = parts.contentNode.release();
    HandOut(parts.keyOid, parts.keyOidLength, keyEncryptionOID, keyEncryptionOIDLength);
    HandOut(parts.contentOid, parts.contentOidLength, contentEncryptionOID, contentEncryptionOIDLength);
    HandOut(parts.parameters, parts.parametersLength, contentEncryptionParameters, contentEncryptionParametersLength);
    return QOVA_OK;
}
