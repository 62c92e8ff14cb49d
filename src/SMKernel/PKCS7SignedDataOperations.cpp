// PKCS#7 SignedData: the node builders and the encoder, the readers over the DER tree engine and
// the crypto library, and the SM2 signature conversions.
#include "PKCS7SignedDataOperations.h"

#include "CMSStructures.h"
#include "DerStructureDetail.h"
#include "KernelHolders.h"
#include "Misc.h"
#include "QovaTrace.h"
#include "SM2CertHelpers.h"
#include "SM2CertHelpersDetail.h"
#include "SMContentTypes.h"
#include "SMRegistry.h"
#include "SslTraceDetail.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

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

// The attribute reader's checks name the tags so.
constexpr unsigned char ASN1_TAG_C_SEQUENCE = kTagSequence;
// The attribute reader below checks tags through these aliases; each one equals the der_detail tag
// it is initialised from.
constexpr unsigned char ASN1_TAG_C_SET_OF = kTagSet;
constexpr unsigned char ASN1_TAG_P_OBJECT_IDENTIFIER = kTagOid;
// Length of one half of the raw r||s signature: r fills the first kSM2IntegerSize octets and s the
// rest.
constexpr int kSM2IntegerSize = SM2_RAW_RS_SIZE / 2;

// Content octets of 1.2.840.113549.1.7.2 (signedData) and 1.2.156.10197.6.1.4.2.2 (SM signedData).
constexpr unsigned char kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr unsigned char kSMSignedDataOid[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};

// The SignerInfo fields of the signature in the form of the encoding code.
unsigned int ConstructSignatureNodes(const char* pszFunc, unsigned char* signature, int signatureSize,
                                     unsigned long encodedType, NodeExPtr& first, NodeExPtr& second)
{
    // Each new node passes through pNode and goes straight into first or second, so a later
    // failure releases the earlier nodes through the caller's holders.
    NodeEx* pNode = nullptr;
    unsigned int nResult = QOVA_OK;
    // RSA form: the signature is stored as given, at any size, and second stays empty. AddChild
    // ignores null, so the SignerInfo then carries a single signature field.
    if (SIGNATURE_ENCODED_OCTET_STRING == encodedType) {
        nResult = CreateLeafNodeEx(kTagOctetString, signature, signatureSize, &pNode);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(RSA PKCS#1)");
        first.reset(pNode);
        return QOVA_OK;
    }
    // Any encoding type other than these four is rejected before the size is checked.
    if (SIGNATURE_ENCODED_SM2_INTEGERS != encodedType && SIGNATURE_ENCODED_SM2_SEQUENCE != encodedType &&
        SIGNATURE_ENCODED_SM2_DER_OCTETS != encodedType) {
        if (QovaLogEnabled())
            TRACE(1, "fSignatureEncodedType = 0x%04x", static_cast<unsigned int>(encodedType));
        QOVA_TRACE_STEP_FAILED_IN(pszFunc, "Invalid signature type.", QOVA_E_INVALIDARG, "true");
        return QOVA_E_INVALIDARG;
    }

    const int nRawSignatureSize = signatureSize;
    // Each of the three SM2 forms takes exactly the raw r||s. A DER-encoded signature passed here
    // fails this size check.
    QOVA_FAIL_IF_IN(pszFunc, SM2_RAW_RS_SIZE != nRawSignatureSize, QOVA_E_INVALIDARG, "Check SM2 raw signature size");
    unsigned char* r = signature;
    unsigned char* s = signature + kSM2IntegerSize;
    // Two separate INTEGER fields, one in first and one in second. ReadSignature recognises this
    // layout by an INTEGER at the signature index together with a field count of 6 or 7.
    if (SIGNATURE_ENCODED_SM2_INTEGERS == encodedType) {
        nResult = der_detail::CreateUnsignedIntegerLeaf(r, kSM2IntegerSize, &pNode);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(Raw signature R)");
        first.reset(pNode);
        nResult = der_detail::CreateUnsignedIntegerLeaf(s, kSM2IntegerSize, &pNode);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(Raw signature S)");
        second.reset(pNode);
    } else if (SIGNATURE_ENCODED_SM2_SEQUENCE == encodedType) {
        nResult = ConstructNode_SM2Q1(r, kSM2IntegerSize, s, kSM2IntegerSize, &pNode);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "ConstructNode_SM2Q1");
        first.reset(pNode);
    } else {
        // The DER of that same SEQUENCE, wrapped as the value of an OCTET STRING.
        unsigned char* pbyQ1 = nullptr;
        int nQ1Size = 0;
        nResult = Encode_SM2Q1(r, kSM2IntegerSize, s, kSM2IntegerSize, &pbyQ1, &nQ1Size);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "Encode_SM2Q1");
        // The encoder hands out a new[] buffer. q1 frees it when this scope ends, after
        // CreateLeafNodeEx has taken its own copy.
        const Bytes q1(pbyQ1);
        nResult = CreateLeafNodeEx(kTagOctetString, pbyQ1, nQ1Size, &pNode);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(SM2 OCTET STRING Q1)");
        first.reset(pNode);
    }
    return QOVA_OK;
}

// Moves every node of the vector into a new container with the given tag. If the container cannot
// be made, the vector is left as it was and its nodes stay with the caller.
unsigned int ConstructAttributes(const char* pszFunc, unsigned char tag, std::vector<NodeEx*>* attributes,
                                 NodeEx** out)
{
    QOVA_FAIL_IF_IN(pszFunc, NULL == attributes || NULL == out, QOVA_E_INVALIDARG, "Check parameter");
    NodeEx* pNode = nullptr;
    const unsigned int nResult = CreateContainerNodeEx(tag, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(Attributes)");
    // Each entry is nulled once it is taken, so the caller's vector no longer refers to nodes the
    // container now owns. Null entries are passed to AddChild, which ignores them.
    for (NodeEx*& pAttribute : *attributes) {
        pNode->AddChild(pAttribute);
        pAttribute = nullptr;
    }
    *out = pNode;
    return QOVA_OK;
}

// Builds one Attribute (OID plus SET) and wraps it in a container with the given tag: [0] for
// signed attributes, [1] for unsigned ones.
unsigned int ConstructAttributesSingleItem(const char* pszFunc, unsigned char tag, const char* oid,
                                           unsigned char* values, int valuesSize, NodeEx** out)
{
    QOVA_FAIL_IF_IN(pszFunc, NULL == out, QOVA_E_INVALIDARG, "Check parameter");
    NodeEx* pNode = nullptr;
    unsigned int nResult = ConstructNode_Attribute(oid, values, valuesSize, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "ConstructNode_Attribute");
    // pAttribute keeps the Attribute alive until the container exists. If the container cannot be
    // made, the Attribute is freed here.
    NodeExPtr pAttribute(pNode);
    nResult = CreateContainerNodeEx(tag, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(Attributes)");
    pNode->AddChild(pAttribute.release());
    *out = pNode;
    return QOVA_OK;
}

// ---- Readers ----

// The whole element (tag, length and value) of a child, read through its parent's value.
unsigned int CopyChildElement(const char* pszFunc, const NodeEx* pParent, const NodeEx* pChild, Bytes& copy,
                              int& nLength)
{
    // Header size is one tag octet plus the length octets. The child's element therefore starts
    // nHeader octets before its value.
    const unsigned long long nHeader = 1 + pChild->LengthOctetsSize;
    // The element must begin inside the parent's value. Without this check the subtraction below
    // would wrap around.
    QOVA_FAIL_IF_IN(pszFunc, pChild->ValueStartPosition < pParent->ValueStartPosition + nHeader, QOVA_E_FAIL,
                    "Check element position");
    // Example: the parent's value starts at 10 and the child's tag is at 14 with 2 length octets.
    // ValueStartPosition is then 17 and nHeader is 3, so the offset is 17 - 3 - 10 = 4, and
    // TotalLength octets are copied from there.
    const unsigned long long nOffset = pChild->ValueStartPosition - nHeader - pParent->ValueStartPosition;
    return CopyNodeOctets(pszFunc, pParent, nOffset, pChild->TotalLength, 0, copy, nLength);
}

// r||s from two INTEGER nodes: each one's last 32 content octets, right-aligned in its half.
unsigned int BuildRawSM2Signature(const char* pszFunc, const NodeEx* pR, const NodeEx* pS, Bytes& rs)
{
    // The trailing () zero-fills the buffer. A half written with fewer than kSM2IntegerSize octets
    // keeps leading zeros.
    Bytes raw(new (std::nothrow) unsigned char[SM2_RAW_RS_SIZE]());
    QOVA_FAIL_IF_IN(pszFunc, NULL == raw, QOVA_E_FAIL, "New memory");
    const NodeEx* halves[] = {pR, pS};
    for (int i = 0; i < 2; ++i) {
        // Takes the last k = min(n, kSM2IntegerSize) value octets and writes them so that they end
        // at the end of half i. With 32-octet halves, a 33-octet r (sign octet first) is read from
        // offset 1 into raw[0..32). A 31-octet s lands in raw[33..64), and raw[32] stays 0. Any
        // octets before the last k are not read.
        const unsigned long long n = halves[i]->ValueLength;
        const unsigned long long k = std::min<unsigned long long>(n, kSM2IntegerSize);
        const unsigned int nResult =
            ReadNodeExValue(halves[i], n - k, raw.get() + (i + 1) * kSM2IntegerSize - k, k);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "ReadNodeExValue");
    }
    rs = std::move(raw);
    return QOVA_OK;
}

// True only when the node's whole value equals expected. Lengths are compared first. The value is
// read through ReadNodeExValue, so nodes parsed from a file compare as well.
bool ValueEquals(const NodeEx* pNode, const unsigned char* expected, size_t size)
{
    if (pNode->ValueLength != size)
        return false;
    // 16 octets covers the two OIDs compared here, of 9 and 10 octets. A longer expected value
    // never compares equal.
    unsigned char buffer[16];
    return size <= sizeof(buffer) && QOVA_OK == ReadNodeExValue(pNode, 0, buffer, size) &&
           0 == memcmp(buffer, expected, size);
}

// What the readers asked for and what they found.
struct SignedDataParts
{
    // Set by the file reader. Content is then reported as an offset and size in the file instead
    // of being copied, and a detached signature is refused.
    bool fileForm = false;
    // For the SM signedData type, an OCTET STRING signature holding a DER SEQUENCE is converted to
    // raw r||s.
    bool decodeSM2Q1 = false;
    bool wantCert = false, wantSignature = false, wantContent = false, wantDigestOid = false,
         wantEncryptionOid = false, wantSigned = false, wantUnsigned = false;
    // Buffers filled by the walk. HandOut passes each one to the caller, or frees it when the
    // caller did not ask for it.
    Bytes cert, signature, content, signedAttributes, unsignedAttributes;
    int certSize = 0, signatureSize = 0, contentSize = 0, signedAttributesSize = 0, unsignedAttributesSize = 0;
    // File offset of the first content octet, in the file form only.
    long long contentOffset = 0;
    Text digestOid, encryptionOid;
    int digestOidSize = 0, encryptionOidSize = 0;
};

// Every index into the tree is checked against its parent's child count first: a structure of the
// wrong shape is QOVA_E_PKCS7_SHAPE, never a read past a child list.
#define PKCS7_SHAPE_FAIL_IF(cond, step) QOVA_FAIL_IF_IN(pszFunc, cond, QOVA_E_PKCS7_SHAPE, step)

// With exactly one certificate, the value of the [0] container (that certificate's whole encoding)
// is taken without comparing it to the signer. With several, the certificate whose serial matches
// the signer's is taken.
unsigned int ReadCertificate(const char* pszFunc, NodeEx* pCertificates, NodeEx* pSignerInfo, SignedDataParts& parts)
{
    if (1 == pCertificates->vetNodes.size()) {
        if (parts.wantCert)
            return CopyNodeValue(pszFunc, pCertificates, 0, parts.cert, parts.certSize);
        return QOVA_OK;
    }

    // ReadSignedDataTree has already checked for at least 5 SignerInfo fields, so indices 0 and 1
    // exist. The version must be a one-octet INTEGER of value 1.
    NodeEx* pVersion = pSignerInfo->vetNodes[0];
    unsigned char byVersion = 0;
    PKCS7_SHAPE_FAIL_IF(kTagInteger != pVersion->Tag || 1 != pVersion->ValueLength ||
                            QOVA_OK != ReadNodeExValue(pVersion, 0, &byVersion, 1) || 1 != byVersion,
                        "Check PKCS#7 'signerInfo/version' node");
    NodeEx* pIssuerAndSerialNumber = pSignerInfo->vetNodes[1];
    PKCS7_SHAPE_FAIL_IF(pIssuerAndSerialNumber->vetNodes.size() < 2,
                        "Check PKCS#7 'signerInfo/issuerAndSerialNumber' nodes");
    Bytes serial;
    int nSerialSize = 0;
    // The signer's serial is the second element of issuerAndSerialNumber, copied as its value
    // octets.
    unsigned int nResult = CopyNodeValue(pszFunc, pIssuerAndSerialNumber->vetNodes[1], 0, serial, nSerialSize);
    if (QOVA_OK != nResult)
        return nResult;

    // Certificates without the serial number where a certificate has it simply do not match.
    for (NodeEx* pCertificate : pCertificates->vetNodes) {
        // Each certificate's serial is taken from child [0][1]. A certificate too short for that
        // index is skipped, not treated as an error.
        if (pCertificate->vetNodes.empty() || pCertificate->vetNodes[0]->vetNodes.size() < 2)
            continue;
        NodeEx* pSerial = pCertificate->vetNodes[0]->vetNodes[1];
        // Lengths are compared first, so memcmp always runs over two buffers of the same size.
        if (pSerial->ValueLength != static_cast<unsigned long long>(nSerialSize))
            continue;
        Bytes candidate;
        int nCandidateSize = 0;
        nResult = CopyNodeValue(pszFunc, pSerial, 0, candidate, nCandidateSize);
        if (QOVA_OK != nResult)
            return nResult;
        if (0 != memcmp(candidate.get(), serial.get(), static_cast<size_t>(nSerialSize)))
            continue;
        // The matching certificate is copied as a whole element (tag, length and value), read
        // through the [0] container.
        if (parts.wantCert)
            return CopyChildElement(pszFunc, pCertificates, pCertificate, parts.cert, parts.certSize);
        return QOVA_OK;
    }
    // No match is still QOVA_OK. parts.cert stays null, and HandOut then gives the caller null and
    // 0.
    if (QovaLogEnabled())
        TRACE(3, "No certificate carries the signer's serial number");
    return QOVA_OK;
}

// Trace texts passed to ReadObjectIdentifierText for each of its three failure cases.
constexpr IdentifierReasons kDigestAlgReasons = {"NULL == pstDigestAlgOid", "0 == nDigestAlgOidLength",
                                                  "nResult != nDigestAlgOidLength"};
constexpr IdentifierReasons kDigestEncryptionAlgReasons = {"NULL == pstDigestEncryptionAlgOid",
                                                            "0 == nDigestEncryptionAlgOidLength",
                                                            "nResult != nDigestEncryptionAlgOidLength"};

// An AlgorithmIdentifier's OID is its first child. An algorithm node with no children is a shape
// error.
unsigned int ReadIdentifierText(const char* pszFunc, NodeEx* pAlgorithm, const IdentifierReasons& reasons,
                                Text& text, int& nLength)
{
    PKCS7_SHAPE_FAIL_IF(pAlgorithm->vetNodes.empty(), "Check PKCS#7 'algorithm' nodes");
    return ReadObjectIdentifierText(pszFunc, pAlgorithm->vetNodes[0], reasons, text, nLength);
}

// Reads the signature in whichever of three layouts it was written: SEQUENCE{r,s}, two INTEGER
// fields, or OCTET STRING.
unsigned int ReadSignature(const char* pszFunc, NodeEx* pContentType, NodeEx* pSignerInfo, size_t nSignatureIndex,
                           bool bHasSignedAttributes, SignedDataParts& parts)
{
    // The caller computes nSignatureIndex as 4, or 5 with signed attributes. The field count
    // checked there makes this index exist.
    NodeEx* pSignature = pSignerInfo->vetNodes[nSignatureIndex];
    const NodeEx* pR = nullptr;
    const NodeEx* pS = nullptr;
    // SEQUENCE form: it must have exactly two children, taken as r and s. Their tags are not
    // checked.
    if (kTagSequence == pSignature->Tag && 2 == pSignature->vetNodes.size()) {
        pR = pSignature->vetNodes[0];
        pS = pSignature->vetNodes[1];
    } else if (kTagInteger == pSignature->Tag) {
        PKCS7_SHAPE_FAIL_IF(pSignerInfo->vetNodes.size() != (bHasSignedAttributes ? 7u : 6u) ||
                                kTagInteger != pSignerInfo->vetNodes[nSignatureIndex + 1]->Tag,
                            "Check PKCS#7 'signature' nodes");
        pR = pSignature;
        pS = pSignerInfo->vetNodes[nSignatureIndex + 1];
    } else {
        // OCTET STRING form: the outer contentType must be exactly one of the two signedData OIDs.
        PKCS7_SHAPE_FAIL_IF(kTagOctetString != pSignature->Tag, "Check PKCS#7 'signature' nodes");
        const bool bSMSignedData = ValueEquals(pContentType, kSMSignedDataOid, sizeof(kSMSignedDataOid));
        PKCS7_SHAPE_FAIL_IF(kTagOid != pContentType->Tag ||
                                (!bSMSignedData && !ValueEquals(pContentType, kSignedDataOid, sizeof(kSignedDataOid))),
                            "Check PKCS#7 'contentType' nodes");
        Bytes value;
        int nValueSize = 0;
        unsigned int nResult = CopyNodeValue(pszFunc, pSignature, 0, value, nValueSize);
        if (QOVA_OK != nResult)
            return nResult;
        // The octets are returned as stored, unless the content type is SM signedData and decoding
        // was requested.
        if (!bSMSignedData || !parts.decodeSM2Q1) {
            parts.signature = std::move(value);
            parts.signatureSize = nValueSize;
            return QOVA_OK;
        }
        unsigned char* pbyRS = nullptr;
        int nRSSize = 0;
        // Any failure of Decode_SM2Q1 is reported as QOVA_E_FAIL, whatever code it returned.
        nResult = Decode_SM2Q1(value.get(), nValueSize, &pbyRS, &nRSSize);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, QOVA_E_FAIL, "Decode_SM2Q1");
        parts.signature.reset(pbyRS);
        parts.signatureSize = nRSSize;
        return QOVA_OK;
    }

    // Both the SEQUENCE form and the two-INTEGER form end here, in the same r||s conversion.
    const unsigned long long nRawSingatureRSize = pR->ValueLength;
    const unsigned long long nRawSingatureSSize = pS->ValueLength;
    // The two-INTEGER forms take no r or s shorter than 28 octets; the limit is written out so that
    // the trace quotes it.
    PKCS7_SHAPE_FAIL_IF((nRawSingatureRSize < 28 || nRawSingatureSSize < 28), "Check R/S size >= 28");
    // BuildRawSM2Signature takes at most kSM2IntegerSize octets from each half, so the result is
    // always SM2_RAW_RS_SIZE octets.
    const unsigned int nResult = BuildRawSM2Signature(pszFunc, pR, pS, parts.signature);
    if (QOVA_OK != nResult)
        return nResult;
    parts.signatureSize = SM2_RAW_RS_SIZE;
    return QOVA_OK;
}

// The walk both readers share, in the order of the structure.
unsigned int ReadSignedDataTree(const char* pszFunc, NodeEx* pPKCS7, SignedDataParts& parts)
{
    // Any node that FindIndefinitePrimitive reports refuses the whole structure before any value
    // is read.
    PKCS7_SHAPE_FAIL_IF(nullptr != FindIndefinitePrimitive(pPKCS7), "Check PKCS#7 primitive lengths");
    // ContentInfo needs at least contentType and the explicit [0].
    PKCS7_SHAPE_FAIL_IF(pPKCS7->vetNodes.size() < 2, "Check PKCS#7 nodes");
    NodeEx* pContentType = pPKCS7->vetNodes[0];
    NodeEx* pExplicitContent = pPKCS7->vetNodes[1];
    PKCS7_SHAPE_FAIL_IF(pExplicitContent->vetNodes.empty(), "Check PKCS#7 'content [0]' nodes");
    NodeEx* pSignedData = pExplicitContent->vetNodes[0];
    // Five fields are required: version, digestAlgorithms, contentInfo, one field at index 3, and
    // the last one, which is read as signerInfos.
    PKCS7_SHAPE_FAIL_IF(pSignedData->vetNodes.size() < 5, "Check PKCS#7 'signedData' nodes");

    NodeEx* pContentInfo = pSignedData->vetNodes[2];
    // An inner contentInfo without its [0] carries no content, so the signature is detached.
    if (pContentInfo->vetNodes.size() < 2) {
        if (QovaLogEnabled())
            TRACE(3, "It's a PKCS#7 detached signature");
        // The file reader reports content by offset and size, so it requires attached content.
        PKCS7_SHAPE_FAIL_IF(parts.fileForm, "Check PKCS#7 signature attached source data");
    } else {
        if (QovaLogEnabled())
            TRACE(3, "It's a PKCS#7 attached signature");
        NodeEx* pContentExplicit = pContentInfo->vetNodes[1];
        // The explicit [0] holds the content's one OCTET STRING; streaming writers split it into
        // pieces of a constructed string. Any other element is no content of ours to hand out.
        PKCS7_SHAPE_FAIL_IF(1 != pContentExplicit->vetNodes.size(), "Check PKCS#7 nodes");
        NodeEx* pData = pContentExplicit->vetNodes[0];
        std::vector<const NodeEx*> pieces;
        // Gathers the content's OCTET STRING pieces, whether it is one primitive string or a
        // constructed one. Anything else is a shape error.
        PKCS7_SHAPE_FAIL_IF(!CollectOctetStringPieces(pData, kTagOctetString, pieces),
                            "Check PKCS#7 'content' pieces");
        if (parts.fileForm) {
            // One offset and one size cannot name content in several pieces.
            PKCS7_SHAPE_FAIL_IF(pieces.size() > 1, "Check PKCS#7 content in one piece");
            // With no pieces (an empty constructed string), the offset is the data node's value
            // start and the size is 0.
            const NodeEx* pPiece = pieces.empty() ? pData : pieces[0];
            const unsigned long long nContentSize = pieces.empty() ? 0 : pPiece->ValueLength;
            // Sizes are ints: content of 2^31 octets or more cannot be handed on.
            QOVA_FAIL_IF_IN(pszFunc, nContentSize > static_cast<unsigned long long>(INT_MAX), QOVA_E_READ_FAULT,
                            "Check content size");
            // The offset is absolute in the file, because the tree was parsed from offset 0.
            parts.contentOffset = static_cast<long long>(pPiece->ValueStartPosition);
            parts.contentSize = static_cast<int>(nContentSize);
        } else if (parts.wantContent) {
            // The pieces are joined into one new buffer only when content was asked for.
            const unsigned int nResult = CopyJoinedPieces(pszFunc, pieces, 1, parts.content, parts.contentSize);
            if (QOVA_OK != nResult)
                return nResult;
        }
    }

    // signerInfos is taken as the last field, so optional fields between index 3 and the end do
    // not move it.
    NodeEx* pSignerInfos = pSignedData->vetNodes.back();
    PKCS7_SHAPE_FAIL_IF(kTagSet != pSignerInfos->Tag || pSignerInfos->vetNodes.empty(),
                        "Check PKCS#7 'signerInfos' nodes");
    // Only the first SignerInfo is read; any others are ignored.
    NodeEx* pSignerInfo = pSignerInfos->vetNodes[0];
    const size_t nSignerInfoNodes = pSignerInfo->vetNodes.size();
    PKCS7_SHAPE_FAIL_IF(nSignerInfoNodes < 5, "Check PKCS#7 'signerInfo' nodes");

    unsigned int nResult = QOVA_OK;
    // Index 3 holds certificates only when it is tagged [0]. Any other tag there is skipped and no
    // certificate is returned.
    NodeEx* pCertificates = pSignedData->vetNodes[3];
    if (kTagExplicit0 == pCertificates->Tag) {
        nResult = ReadCertificate(pszFunc, pCertificates, pSignerInfo, parts);
        if (QOVA_OK != nResult)
            return nResult;
    }

    // Signed attributes are a [0] at index 3, which also needs room for the fields after it (at
    // least 6 in all). Their presence shifts the encryption algorithm and the signature by one.
    const bool bHasSignedAttributes = nSignerInfoNodes >= 6 && kTagExplicit0 == pSignerInfo->vetNodes[3]->Tag;
    const size_t nEncryptionIndex = bHasSignedAttributes ? 4 : 3;
    const size_t nSignatureIndex = nEncryptionIndex + 1;
    if (bHasSignedAttributes && parts.wantSigned) {
        nResult = CopyChildElement(pszFunc, pSignerInfo, pSignerInfo->vetNodes[3], parts.signedAttributes,
                                   parts.signedAttributesSize);
        if (QOVA_OK != nResult)
            return nResult;
    }
    // Unsigned attributes are read only as the single field right after the signature, tagged [1].
    // In the two-INTEGER form with 6 fields, the last field is s, an INTEGER, so it is not taken.
    if (nSignerInfoNodes == nSignatureIndex + 2 && kTagExplicit1 == pSignerInfo->vetNodes.back()->Tag &&
        parts.wantUnsigned) {
        nResult = CopyChildElement(pszFunc, pSignerInfo, pSignerInfo->vetNodes.back(), parts.unsignedAttributes,
                                   parts.unsignedAttributesSize);
        if (QOVA_OK != nResult)
            return nResult;
    }

    // The digest algorithm is always at index 2, with or without signed attributes.
    if (parts.wantDigestOid) {
        nResult = ReadIdentifierText(pszFunc, pSignerInfo->vetNodes[2], kDigestAlgReasons, parts.digestOid,
                                     parts.digestOidSize);
        if (QOVA_OK != nResult)
            return nResult;
    }
    if (parts.wantEncryptionOid) {
        nResult = ReadIdentifierText(pszFunc, pSignerInfo->vetNodes[nEncryptionIndex], kDigestEncryptionAlgReasons,
                                     parts.encryptionOid, parts.encryptionOidSize);
        if (QOVA_OK != nResult)
            return nResult;
    }
    // The signature is read last. Failures after this point come only from ReadSignature.
    return ReadSignature(pszFunc, pContentType, pSignerInfo, nSignatureIndex, bHasSignedAttributes, parts);
}

#undef PKCS7_SHAPE_FAIL_IF

// Moves the buffer to the caller only when out is given; otherwise it is freed with parts. The
// length reported is 0 whenever the pointer handed out is null.
template <class T>
void HandOut(std::unique_ptr<T[]>& value, int length, T** out, int* outLength)
{
    if (nullptr != out) {
        *out = value.release();
        *outLength = nullptr != *out ? length : 0;
    }
}

// The crypto library's PKCS#7 reader. Stock OpenSSL decodes the SM signedData content type as
// "other"; reading that as signed data would be type confusion, so it is refused here until the
// SM content types are normalised on the way in.
unsigned int ReadPKCS7(const char* pszFunc, unsigned char* data, int size, smkernel::Pkcs7Ptr& pkcs7)
{
    // The library's table reads the SM signedData type as "other"; the normalising reader turns it
    // (and SM data content) into the standard types, so no SM structure is read as the wrong kind.
    const unsigned char* p = data;
    // The library advances p as it reads. pkcs7 takes the result even when it is null, so any
    // later failure frees the structure.
    PKCS7* pPKCS7 = SM_d2i_PKCS7(NULL, &p, size, NULL);
    pkcs7.reset(pPKCS7);
    SMKERNEL_FAIL_IF_SSL_IN(pszFunc, NULL == pPKCS7, QOVA_E_PKCS7_SHAPE, "d2i_PKCS7");
    return QOVA_OK;
}

// A new[] copy of a library string; an absent one is null and 0.
unsigned int CopyAsn1String(const char* pszFunc, const ASN1_STRING* pString, Bytes& copy, int& nLength)
{
    if (nullptr == pString) {
        copy.reset();
        nLength = 0;
        return QOVA_OK;
    }
    // max(1, nSize) gives an empty string a non-null buffer, reported with length 0.
    const int nSize = ASN1_STRING_length(pString);
    Bytes buffer(new (std::nothrow) unsigned char[std::max(1, nSize)]);
    QOVA_FAIL_IF_IN(pszFunc, NULL == buffer, QOVA_E_PKCS7_SHAPE, "New memory");
    if (nSize > 0)
        memcpy(buffer.get(), ASN1_STRING_get0_data(pString), static_cast<size_t>(nSize));
    copy = std::move(buffer);
    nLength = nSize;
    return QOVA_OK;
}

// An OCTET STRING leaf whose value stays in the caller's buffer: the encoder copies it straight
// into its output, so large content is copied once.
unsigned int CreateBufferLeaf(unsigned char tag, unsigned char* data, int size, NodeEx** node)
{
    // No copy is made: pbySource points at the caller's data and pbyValue stays null, so the
    // destructor never frees that buffer. FileLength equals the value length, which bounds every
    // read of this node to the data itself.
    NodeEx* pNode = new (std::nothrow) NodeEx();
    if (nullptr == pNode)
        return QOVA_E_FAIL;
    pNode->Tag = tag;
    pNode->pbySource = data;
    pNode->ValueLength = static_cast<unsigned long long>(size);
    // CurrentLength is the size GetCurrentRequiredLength adds up, so the parent's in-memory size
    // includes the content.
    pNode->CurrentLength = pNode->ValueLength;
    pNode->FileLength = pNode->ValueLength;
    *node = pNode;
    return QOVA_OK;
}

// ConstructNode_SignedData, traced in the name of pszFunc. Without bCopySourceData, content in
// memory stays in the caller's buffer, which must outlive the tree.
unsigned int ConstructSignedDataNode(const char* pszFunc, int version, const char* digestAlgorithmOID,
                                     const char* contentTypeOID, unsigned char* pbySourceData, int nSourceDataSize,
                                     FILE* fpSourceFile, bool bWithSourceData, bool bCopySourceData,
                                     unsigned char* pbyCert, int nCertSize, NodeEx* signerInfos, NodeEx** out)
{
    // A negative data size is refused only when in-memory content is being embedded. Detached
    // calls ignore it.
    QOVA_FAIL_IF_IN(pszFunc, NULL == out || NULL == signerInfos || NULL == pbyCert || nCertSize <= 0 ||
                     (bWithSourceData && NULL != pbySourceData && nSourceDataSize < 0),
                 QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    unsigned int nResult = CreateVersionLeaf(version, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(version)");
    NodeExPtr pVersion(pNode);

    // Both the digest and the encryption AlgorithmIdentifier carry the same NULL parameters.
    nResult = ConstructNode_AlgorithmIdentifier(digestAlgorithmOID, const_cast<unsigned char*>(kNullParameters),
                                                sizeof(kNullParameters), &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "ConstructNode_AlgorithmIdentifier");
    NodeExPtr pDigestAlgorithm(pNode);
    nResult = CreateContainerNodeEx(kTagSet, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(DigestAlgorithmSet)");
    NodeExPtr pDigestAlgorithms(pNode);
    // digestAlgorithms is a SET holding the single digest algorithm.
    pDigestAlgorithms->AddChild(pDigestAlgorithm.release());

    nResult = ConstructNode_ObjectIdentifier(contentTypeOID, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "ConstructNode_ObjectIdentifier");
    NodeExPtr pContentType(pNode);
    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(ContentInfo)");
    NodeExPtr pContentInfo(pNode);
    // Without bWithSourceData, ContentInfo holds only the content type, which gives a detached
    // signature.
    pContentInfo->AddChild(pContentType.release());

    if (bWithSourceData) {
        // In-memory data takes precedence when both it and a file are given.
        QOVA_FAIL_IF_IN(pszFunc, NULL == pbySourceData && NULL == fpSourceFile, QOVA_E_FAIL, "Check source data or file is not NUL");
        if (NULL != pbySourceData) {
            // The choice between copying the content and referring to the caller's buffer rests
            // entirely on bCopySourceData.
            nResult = bCopySourceData ? CreateLeafNodeEx(kTagOctetString, pbySourceData, nSourceDataSize, &pNode)
                                      : CreateBufferLeaf(kTagOctetString, pbySourceData, nSourceDataSize, &pNode);
            QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(SourceData)");
        } else {
            // The size query rewinds the file and refuses 2^31 octets or more.
            unsigned nFileSize = 0;
            nResult = GetFileSize_Ex(fpSourceFile, &nFileSize);
            QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "GetFileSize_Ex");
            // The file leaf covers the whole file from offset 0. It is read only when the tree is
            // encoded.
            nResult = CreateFileLeafNodeEx(kTagOctetString, fpSourceFile, 0, nFileSize, &pNode);
            QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(SourceFile)");
        }
        NodeExPtr pData(pNode);
        // The data OCTET STRING is wrapped in the explicit [0] of ContentInfo.
        nResult = CreateContainerNodeEx(kTagExplicit0, &pNode);
        QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(contextContent)");
        pNode->AddChild(pData.release());
        pContentInfo->AddChild(pNode);
    }

    // The certificate octets become the value of a [0] leaf, unchanged. They must therefore
    // already be a complete DER certificate.
    nResult = CreateLeafNodeEx(kTagExplicit0, pbyCert, nCertSize, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(contextCert)");
    NodeExPtr pCertificates(pNode);

    // The children are added in SignedData order; no crls field is ever written.
    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF_IN(pszFunc, QOVA_OK != nResult, nResult, "new NodeEx(SignedData)");
    pNode->AddChild(pVersion.release());
    pNode->AddChild(pDigestAlgorithms.release());
    pNode->AddChild(pContentInfo.release());
    pNode->AddChild(pCertificates.release());
    // The caller's signerInfos is linked last, only after all of this function's own nodes exist.
    // On any earlier failure it stays with the caller.
    pNode->AddChild(signerInfos);
    *out = pNode;
    return QOVA_OK;
}

}  // namespace

// The issuer and serial elements are joined into the value of one SEQUENCE leaf, so each must
// already be a complete DER element.
unsigned int ConstructNode_IssuerAndSerialNumber(unsigned char* issuer, int issuerSize, unsigned char* serial,
                                                 int serialSize, NodeEx** out)
{
    // issuerSize > INT_MAX - serialSize refuses sums that would overflow an int. Example: 100 + 12
    // gives a 112-octet value.
    QOVA_FAIL_IF(NULL == out || BadBuffer(issuer, issuerSize) || BadBuffer(serial, serialSize) ||
                     issuerSize > INT_MAX - serialSize,
                 QOVA_E_INVALIDARG, "Check parameter");
    // At least one octet is allocated, so two empty inputs still give a buffer.
    Bytes value(new (std::nothrow) unsigned char[std::max(1, issuerSize + serialSize)]);
    QOVA_FAIL_IF(NULL == value, QOVA_E_FAIL, "New memory");
    if (issuerSize > 0)
        memcpy(value.get(), issuer, static_cast<size_t>(issuerSize));
    if (serialSize > 0)
        memcpy(value.get() + issuerSize, serial, static_cast<size_t>(serialSize));
    const unsigned int nResult = CreateLeafNodeEx(kTagSequence, value.get(), issuerSize + serialSize, out);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(IssuerAndSerialNumber)");
    return QOVA_OK;
}

// A SEQUENCE of two INTEGER leaves built by CreateUnsignedIntegerLeaf from r and s. Each leaf is
// held until it is linked, so a failure frees what was already made.
unsigned int ConstructNode_SM2Q1(unsigned char* r, int rSize, unsigned char* s, int sSize, NodeEx** out)
{
    QOVA_FAIL_IF(NULL == out || NULL == r || rSize <= 0 || NULL == s || sSize <= 0, QOVA_E_INVALIDARG,
                 "Check parameter");
    NodeEx* pNode = nullptr;
    unsigned int nResult = der_detail::CreateUnsignedIntegerLeaf(r, rSize, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(SM2 Q1 R)");
    NodeExPtr pR(pNode);
    nResult = der_detail::CreateUnsignedIntegerLeaf(s, sSize, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(SM2 Q1 S)");
    NodeExPtr pS(pNode);
    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(SM2 Q1)");
    pNode->AddChild(pR.release());
    pNode->AddChild(pS.release());
    *out = pNode;
    return QOVA_OK;
}

// Builds the SM2 SEQUENCE, encodes it to one new[] buffer and frees the tree whatever the outcome.
// Only the buffer reaches the caller.
unsigned int Encode_SM2Q1(unsigned char* r, int rSize, unsigned char* s, int sSize, unsigned char** out,
                          int* outSize)
{
    QOVA_FAIL_IF(NULL == out || NULL == outSize, QOVA_E_INVALIDARG, "Check parameter");
    NodeEx* pNode = nullptr;
    unsigned int nResult = ConstructNode_SM2Q1(r, rSize, s, sSize, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_SM2Q1");
    const NodeExPtr pSM2Q1(pNode);
    unsigned char* pbyEncoded = nullptr;
    int nEncodedSize = 0;
    int nCurrentDeepLevel = 0;
    nResult = EncodeASN1ToMemory(pSM2Q1.get(), &pbyEncoded, &nEncodedSize, &nCurrentDeepLevel);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "EncodeASN1ToMemory");
    *out = pbyEncoded;
    *outSize = nEncodedSize;
    return QOVA_OK;
}

// values is the whole content of the SET (the AttributeValue elements already encoded, one after
// another). It is stored as a leaf, not parsed.
unsigned int ConstructNode_Attribute(const char* oid, unsigned char* values, int valuesSize, NodeEx** out)
{
    QOVA_FAIL_IF(NULL == out || BadBuffer(values, valuesSize), QOVA_E_INVALIDARG, "Check parameter");
    NodeEx* pNode = nullptr;
    unsigned int nResult = ConstructNode_ObjectIdentifier(oid, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_ObjectIdentifier");
    NodeExPtr pType(pNode);
    nResult = CreateLeafNodeEx(kTagSet, values, valuesSize, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(AttributeValues)");
    NodeExPtr pValues(pNode);
    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(Attribute)");
    pNode->AddChild(pType.release());
    pNode->AddChild(pValues.release());
    *out = pNode;
    return QOVA_OK;
}

unsigned int ConstructNode_SignedAttributes(std::vector<NodeEx*>* attributes, NodeEx** out)
{
    return ConstructAttributes(__func__, kTagExplicit0, attributes, out);
}

unsigned int ConstructNode_UnsignedAttributes(std::vector<NodeEx*>* attributes, NodeEx** out)
{
    return ConstructAttributes(__func__, kTagExplicit1, attributes, out);
}

unsigned int ConstructNode_SignedAttributes_SingleItem(const char* oid, unsigned char* values, int valuesSize,
                                                       NodeEx** out)
{
    return ConstructAttributesSingleItem(__func__, kTagExplicit0, oid, values, valuesSize, out);
}

unsigned int ConstructNode_UnsignedAttributes_SingleItem(const char* oid, unsigned char* values, int valuesSize,
                                                         NodeEx** out)
{
    return ConstructAttributesSingleItem(__func__, kTagExplicit1, oid, values, valuesSize, out);
}

// Fields are linked in SignerInfo order: version, issuerAndSerialNumber, digestAlgorithm, signed
// attributes, encryption algorithm, one or two signature fields, unsigned attributes.
unsigned int ConstructNode_SignerInfo(int version, NodeEx* issuerAndSerialNumber, const char* digestAlgorithmOID,
                                      NodeEx* authenticatedAttributes, const char* digestEncryptionAlgorithmOID,
                                      unsigned char* signature, int signatureSize, unsigned long encodedType,
                                      NodeEx* unauthenticatedAttributes, NodeEx** out)
{
    QOVA_FAIL_IF(NULL == out || NULL == issuerAndSerialNumber || BadBuffer(signature, signatureSize),
                 QOVA_E_INVALIDARG, "Check parameter");

    // Every node of our own is made before the caller's nodes are linked: on failure these are
    // released and the caller's stay untouched.
    NodeEx* pNode = nullptr;
    unsigned int nResult = CreateVersionLeaf(version, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(version)");
    NodeExPtr pVersion(pNode);

    nResult = ConstructNode_AlgorithmIdentifier(digestAlgorithmOID, const_cast<unsigned char*>(kNullParameters),
                                                sizeof(kNullParameters), &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "Encode_AlgorithmIdentifier(digestAlgorithm)");
    NodeExPtr pDigestAlgorithm(pNode);

    nResult = ConstructNode_AlgorithmIdentifier(digestEncryptionAlgorithmOID,
                                                const_cast<unsigned char*>(kNullParameters), sizeof(kNullParameters),
                                                &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "Encode_AlgorithmIdentifier(digestEncryptionAlgorithm)");
    NodeExPtr pDigestEncryptionAlgorithm(pNode);

    // pSignatureSecond is set only for the two-INTEGER form.
    NodeExPtr pSignature, pSignatureSecond;
    nResult = ConstructSignatureNodes(__func__, signature, signatureSize, encodedType, pSignature, pSignatureSecond);
    if (QOVA_OK != nResult)
        return nResult;

    nResult = CreateContainerNodeEx(kTagSequence, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(SM2P7SignerInfo)");
    pNode->AddChild(pVersion.release());
    // The caller's nodes are linked only here, after every node of this function's own succeeded.
    // A null attribute node is simply skipped by AddChild.
    pNode->AddChild(issuerAndSerialNumber);
    pNode->AddChild(pDigestAlgorithm.release());
    pNode->AddChild(authenticatedAttributes);
    pNode->AddChild(pDigestEncryptionAlgorithm.release());
    pNode->AddChild(pSignature.release());
    pNode->AddChild(pSignatureSecond.release());
    pNode->AddChild(unauthenticatedAttributes);
    *out = pNode;
    return QOVA_OK;
}

unsigned int ConstructNode_SignedData(int version, const char* digestAlgorithmOID, const char* contentTypeOID,
                                      unsigned char* pbySourceData, int nSourceDataSize, FILE* fpSourceFile,
                                      bool bWithSourceData, unsigned char* pbyCert, int nCertSize,
                                      NodeEx* signerInfos, NodeEx** out)
{
    // The public builder always copies in-memory content into the tree, so the tree does not
    // depend on the caller's buffer.
    return ConstructSignedDataNode(__func__, version, digestAlgorithmOID, contentTypeOID, pbySourceData,
                                   nSourceDataSize, fpSourceFile, bWithSourceData, true, pbyCert, nCertSize,
                                   signerInfos, out);
}

// Builds ContentInfo{signedData} around one SignerInfo and encodes it either to memory or to a
// file.
unsigned int Encode_PKCS7Signature(unsigned char* pbyCert, int nCertSize, unsigned char* pbySourceData,
                                   int nSourceDataSize, FILE* fpSourceFile, bool bWithSourceData,
                                   const char* contentInfoOID, const char* contentTypeOID,
                                   const char* digestAlgorithmOID, NodeEx* authenticatedAttributes,
                                   const char* digestEncryptionAlgorithmOID, unsigned char* signature,
                                   int signatureSize, unsigned long encodedType, NodeEx* unauthenticatedAttributes,
                                   unsigned char** outData, int* outDataSize, FILE* outFile, int* outFileSize)
{
    // The attribute nodes are ours from here on, whatever the result.
    NodeExPtr pSignedAttributes(authenticatedAttributes);
    // If a check fails before ownership passes on, both attribute trees are freed here.
    NodeExPtr pUnsignedAttributes(unauthenticatedAttributes);
    // outDataSize is required only when outData is given.
    QOVA_FAIL_IF(NULL == pbyCert || nCertSize <= 0 || (NULL != outData && NULL == outDataSize), QOVA_E_INVALIDARG,
                 "Check parameter");

    unsigned char* pbyIssuer = nullptr;
    int nIssuerSize = 0;
    unsigned char* pbySerial = nullptr;
    int nSerialSize = 0;
    unsigned int nResult = certpieces_detail::GetIssuerAndSerialNumberFromCert(
        __func__, pbyCert, nCertSize, &pbyIssuer, &nIssuerSize, &pbySerial, &nSerialSize);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "GetIssuerAndSerialNumberFromCert");
    // The issuer and serial buffers are freed on return. The IssuerAndSerialNumber leaf keeps its
    // own copy of both.
    const Bytes issuer(pbyIssuer);
    const Bytes serial(pbySerial);

    NodeEx* pNode = nullptr;
    nResult = ConstructNode_IssuerAndSerialNumber(pbyIssuer, nIssuerSize, pbySerial, nSerialSize, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_IssuerAndSerialNumber");
    NodeExPtr pIssuerAndSerialNumber(pNode);

    nResult = ConstructNode_SignerInfo(1, pIssuerAndSerialNumber.get(), digestAlgorithmOID, pSignedAttributes.get(),
                                       digestEncryptionAlgorithmOID, signature, signatureSize, encodedType,
                                       pUnsignedAttributes.get(), &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_SignerInfo");
    // ConstructNode_SignerInfo has linked these three nodes into the new SignerInfo, so releasing
    // them here prevents a second delete.
    pIssuerAndSerialNumber.release();
    pSignedAttributes.release();
    pUnsignedAttributes.release();
    NodeExPtr pSignerInfo(pNode);

    nResult = CreateContainerNodeEx(kTagSet, &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "new NodeEx(SignerInfoSet)");
    NodeExPtr pSignerInfos(pNode);
    pSignerInfos->AddChild(pSignerInfo.release());

    // The content is encoded before this call returns: it need not be copied into the tree.
    nResult = ConstructSignedDataNode(__func__, 1, digestAlgorithmOID, contentTypeOID, pbySourceData,
                                      nSourceDataSize, fpSourceFile, bWithSourceData, false, pbyCert, nCertSize,
                                      pSignerInfos.get(), &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_SignedData");
    pSignerInfos.release();
    NodeExPtr pSignedData(pNode);

    nResult = ConstructNode_ContentInfo(contentInfoOID, pSignedData.get(), &pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "ConstructNode_ContentInfo");
    pSignedData.release();
    const NodeExPtr pContentInfo(pNode);

    // Memory output takes precedence. With neither outData nor outFile, the tree is built,
    // dropped, and QOVA_OK is returned.
    int nCurrentDeepLevel = 0;
    if (NULL != outData) {
        unsigned char* pbyEncoded = nullptr;
        int nEncodedSize = 0;
        nResult = EncodeASN1ToMemory(pContentInfo.get(), &pbyEncoded, &nEncodedSize, &nCurrentDeepLevel);
        QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "EncodeASN1ToMemory");
        *outData = pbyEncoded;
        *outDataSize = nEncodedSize;
    } else if (NULL != outFile) {
        // Counts the octets written from the stream's current position.
        int nWritten = 0;
        nResult = EncodeASN1ToFile(pContentInfo.get(), outFile, &nWritten, &nCurrentDeepLevel);
        QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "EncodeASN1ToFile");
        if (NULL != outFileSize)
            *outFileSize = nWritten;
    }
    return QOVA_OK;
}

unsigned int Decode_SM2Q1(unsigned char* der, int size, unsigned char** rs, int* rsSize)
{
    QOVA_FAIL_IF(NULL == der || NULL == rs || NULL == rsSize, QOVA_E_INVALIDARG, "Check parameter");
    // Sizes outside the limits of a DER SM2 signature are refused before any parsing.
    if (size < SM2_DER_SIGNATURE_MIN_SIZE || size > SM2_DER_SIGNATURE_MAX_SIZE) {
        QOVA_TRACE_STEP_FAILED("Invalid SM2 Q1 signature size.", QOVA_E_FAIL, "true");
        return QOVA_E_FAIL;
    }

    NodeEx* pNode = nullptr;
    unsigned int nResult = DecodeASN1MemoryEx(der, static_cast<unsigned long>(size), &pNode);
    const NodeExPtr pNodeSM2Q1(pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult || NULL == pNodeSM2Q1, QOVA_E_FAIL, "DecodeASN1MemoryEx");
    // The SEQUENCE must have exactly two children. Their tags are not checked; each is read as an
    // INTEGER value.
    QOVA_FAIL_IF(2 != pNodeSM2Q1->vetNodes.size(), QOVA_E_FAIL, "Invalid SM2 Q1 signature nodes number.");

    Bytes raw;
    nResult = BuildRawSM2Signature(__func__, pNodeSM2Q1->vetNodes[0], pNodeSM2Q1->vetNodes[1], raw);
    if (QOVA_OK != nResult)
        return nResult;
    *rs = raw.release();
    *rsSize = SM2_RAW_RS_SIZE;
    return QOVA_OK;
}

// Parses a PKCS#7 signature held in memory. Only the outputs whose pointers are given are filled,
// each as a new[] copy independent of data.
unsigned int ParsePKCS7Signature(unsigned char* data, int size, unsigned char** cert, int* certSize,
                                 unsigned char** signature, int* signatureSize, unsigned char** content,
                                 int* contentSize, char** digestOID, int* digestOIDSize, char** digestEncryptionOID,
                                 int* digestEncryptionOIDSize, unsigned char** signedAttributes,
                                 int* signedAttributesSize, unsigned char** unsignedAttributes,
                                 int* unsignedAttributesSize, int bDecodeSM2Q1)
{
    QOVA_FAIL_IF(NULL == data || size <= 0, QOVA_E_INVALIDARG, "Check parameter");
    // Every output pointer that is given must come with its size pointer.
    QOVA_FAIL_IF((cert && !certSize) || (signature && !signatureSize) || (content && !contentSize) ||
                     (digestOID && !digestOIDSize) || (digestEncryptionOID && !digestEncryptionOIDSize) ||
                     (signedAttributes && !signedAttributesSize) || (unsignedAttributes && !unsignedAttributesSize),
                 QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    // The tree's nodes point into data. All values are copied out before pPKCS7 and the tree are
    // released.
    const unsigned int nResult = DecodeASN1MemoryEx(data, static_cast<unsigned long>(size), &pNode);
    const NodeExPtr pPKCS7(pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult || NULL == pPKCS7, QOVA_E_FAIL, "DecodeASN1MemoryEx");

    SignedDataParts parts;
    parts.decodeSM2Q1 = 0 != bDecodeSM2Q1;
    parts.wantCert = NULL != cert;
    parts.wantSignature = NULL != signature;
    parts.wantContent = NULL != content;
    parts.wantDigestOid = NULL != digestOID;
    parts.wantEncryptionOid = NULL != digestEncryptionOID;
    parts.wantSigned = NULL != signedAttributes;
    parts.wantUnsigned = NULL != unsignedAttributes;
    const unsigned int nReadResult = ReadSignedDataTree(__func__, pPKCS7.get(), parts);
    if (QOVA_OK != nReadResult)
        return nReadResult;

    // Outputs are written only after the whole walk succeeded. On failure the caller's pointers
    // are left untouched.
    HandOut(parts.cert, parts.certSize, cert, certSize);
    HandOut(parts.signature, parts.signatureSize, signature, signatureSize);
    HandOut(parts.content, parts.contentSize, content, contentSize);
    HandOut(parts.digestOid, parts.digestOidSize, digestOID, digestOIDSize);
    HandOut(parts.encryptionOid, parts.encryptionOidSize, digestEncryptionOID, digestEncryptionOIDSize);
    HandOut(parts.signedAttributes, parts.signedAttributesSize, signedAttributes, signedAttributesSize);
    HandOut(parts.unsignedAttributes, parts.unsignedAttributesSize, unsignedAttributes, unsignedAttributesSize);
    return QOVA_OK;
}

// The file counterpart of ParsePKCS7Signature. The content stays in the file and is reported by
// offset and size.
unsigned int ParsePKCS7AttachedSignatureFile(FILE* file, unsigned char** cert, int* certSize,
                                             unsigned char** signature, int* signatureSize, long long* contentOffset,
                                             int* contentSize, char** digestOID, int* digestOIDSize,
                                             char** digestEncryptionOID, int* digestEncryptionOIDSize,
                                             unsigned char** signedAttributes, int* signedAttributesSize,
                                             unsigned char** unsignedAttributes, int* unsignedAttributesSize)
{
    QOVA_FAIL_IF(NULL == file, QOVA_E_INVALIDARG, "Check parameter");
    QOVA_FAIL_IF((cert && !certSize) || (signature && !signatureSize) || (digestOID && !digestOIDSize) ||
                     (digestEncryptionOID && !digestEncryptionOIDSize) ||
                     (signedAttributes && !signedAttributesSize) || (unsignedAttributes && !unsignedAttributesSize),
                 QOVA_E_INVALIDARG, "Check parameter");
    // The guard is held for the whole call, including the seeks made by DecodeASN1FileEx and the
    // value reads.
    const FilePositionGuard position(file);

    NodeEx* pNode = nullptr;
    const unsigned int nResult = DecodeASN1FileEx(file, &pNode);
    const NodeExPtr pPKCS7(pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult || NULL == pPKCS7, QOVA_E_FAIL, "DecodeASN1FileEx");

    SignedDataParts parts;
    parts.fileForm = true;
    // The file reader always converts an SM2 OCTET STRING signature to raw r||s.
    parts.decodeSM2Q1 = true;
    parts.wantCert = NULL != cert;
    parts.wantSignature = NULL != signature;
    parts.wantDigestOid = NULL != digestOID;
    parts.wantEncryptionOid = NULL != digestEncryptionOID;
    parts.wantSigned = NULL != signedAttributes;
    parts.wantUnsigned = NULL != unsignedAttributes;
    const unsigned int nReadResult = ReadSignedDataTree(__func__, pPKCS7.get(), parts);
    if (QOVA_OK != nReadResult)
        return nReadResult;

    HandOut(parts.cert, parts.certSize, cert, certSize);
    HandOut(parts.signature, parts.signatureSize, signature, signatureSize);
    // contentOffset and contentSize are written even when the caller asked for nothing else. A
    // missing pointer simply skips its value.
    if (NULL != contentOffset)
        *contentOffset = parts.contentOffset;
    if (NULL != contentSize)
        *contentSize = parts.contentSize;
    HandOut(parts.digestOid, parts.digestOidSize, digestOID, digestOIDSize);
    HandOut(parts.encryptionOid, parts.encryptionOidSize, digestEncryptionOID, digestEncryptionOIDSize);
    HandOut(parts.signedAttributes, parts.signedAttributesSize, signedAttributes, signedAttributesSize);
    HandOut(parts.unsignedAttributes, parts.unsignedAttributesSize, unsignedAttributes, unsignedAttributesSize);
    return QOVA_OK;
}

// attributes is one whole encoded attribute collection. Each of its children must be an Attribute
// SEQUENCE of type and value set, and the first whose type equals oid is used.
unsigned int ParseSignedUnsignedAttributes(unsigned char* attributes, int size, const char* oid,
                                           unsigned char** values, int* valuesSize)
{
    QOVA_FAIL_IF(NULL == attributes || size <= 0 || NULL == oid, QOVA_E_INVALIDARG, "Check parameter");

    NodeEx* pNode = nullptr;
    unsigned int nResult = DecodeASN1MemoryEx(attributes, static_cast<unsigned long>(size), &pNode);
    const NodeExPtr pNodeAttributes(pNode);
    QOVA_FAIL_IF(QOVA_OK != nResult || NULL == pNodeAttributes, QOVA_E_MALFORMED, "DecodeASN1MemoryEx");
    QOVA_FAIL_IF(pNodeAttributes->vetNodes.size() < 1, QOVA_E_MALFORMED, "Check child nodes number");

    unsigned char* pbyOid = nullptr;
    int nOidSize = 0;
    // The wanted OID is compared against each attrType's value octets alone, so its encoding here
    // must not carry a tag or length.
    nResult = Encode_ObjectIdentifier(oid, &pbyOid, &nOidSize, false);
    QOVA_FAIL_IF(QOVA_OK != nResult, nResult, "Encode_ObjectIdentifier");
    const Bytes wanted(pbyOid);

    bool bFoundAttribute = false;
    for (NodeEx* pAttribute : pNodeAttributes->vetNodes) {
        NodeEx* pNodeCursor = pAttribute;
        // A malformed attribute placed before the match fails the whole call. Attributes after the
        // match are never checked.
        QOVA_FAIL_IF((pNodeCursor->vetNodes.size() != 2 || pNodeCursor->Tag != ASN1_TAG_C_SEQUENCE), QOVA_E_MALFORMED,
                     "Check attribute node");
        pNodeCursor = pAttribute->vetNodes[0];
        QOVA_FAIL_IF((pNodeCursor->vetNodes.size() != 0 || pNodeCursor->Tag != ASN1_TAG_P_OBJECT_IDENTIFIER), QOVA_E_MALFORMED,
                     "Check attrType node");
        // The tree was parsed from memory, so the value pointer refers into attributes.
        if (pNodeCursor->ValueLength != static_cast<unsigned long long>(nOidSize) ||
            0 != memcmp(GetNodeExValuePointer(pNodeCursor), pbyOid, static_cast<size_t>(nOidSize)))
            continue;

        pNodeCursor = pAttribute->vetNodes[1];
        QOVA_FAIL_IF((pNodeCursor->vetNodes.size() < 1 || pNodeCursor->Tag != ASN1_TAG_C_SET_OF), QOVA_E_MALFORMED,
                     "Check attrValues node");
        // Without both output pointers, the call only tests whether the attribute is present.
        if (NULL != values && NULL != valuesSize) {
            Bytes copy;
            int nCopySize = 0;
            // The copy is the SET's value: every AttributeValue element, one after another.
            nResult = CopyNodeValue(__func__, pNodeCursor, 0, copy, nCopySize);
            if (QOVA_OK != nResult)
                return nResult;
            *values = copy.release();
            *valuesSize = nCopySize;
        }
        bFoundAttribute = true;
        break;
    }
    // An attribute that is absent is reported as QOVA_E_MALFORMED, the same code as a bad
    // structure.
    QOVA_FAIL_IF(!bFoundAttribute, QOVA_E_MALFORMED, "Have found the target attribute?");
    return QOVA_OK;
}

// Reads an RSA PKCS#7 signature through the crypto library, not through the DER tree engine.
unsigned int DecodeRSAPKCS7Signature(unsigned char* data, int size, X509** cert, int* digestNID,
                                     unsigned char** signature, int* signatureSize, unsigned char** content,
                                     int* contentSize)
{
    // Even bad arguments are reported as QOVA_E_PKCS7_SHAPE.
    QOVA_FAIL_IF(NULL == data || size <= 0 || (signature && !signatureSize) || (content && !contentSize),
                 QOVA_E_PKCS7_SHAPE, "Check parameter");

    smkernel::Pkcs7Ptr pkcs7;
    unsigned int nResult = ReadPKCS7(__func__, data, size, pkcs7);
    if (QOVA_OK != nResult)
        return nResult;
    PKCS7* pPKCS7 = pkcs7.get();
    QOVA_FAIL_IF(!PKCS7_type_is_signed(pPKCS7), QOVA_E_PKCS7_SHAPE, "PKCS7_type_is_signed");
    QOVA_FAIL_IF(NULL == pPKCS7->d.sign, QOVA_E_PKCS7_SHAPE, "Check PKCS#7 'signedData' content");

    STACK_OF(PKCS7_SIGNER_INFO)* pSignerInfos = PKCS7_get_signer_info(pPKCS7);
    // Only the first signer is read.
    PKCS7_SIGNER_INFO* pSignerInfo =
        sk_PKCS7_SIGNER_INFO_num(pSignerInfos) > 0 ? sk_PKCS7_SIGNER_INFO_value(pSignerInfos, 0) : NULL;
    QOVA_FAIL_IF(NULL == pSignerInfo, QOVA_E_PKCS7_SHAPE, "PKCS7_get_signer_info");

    // The library finds the certificate by the signer's issuer and serial. The pointer belongs to
    // pkcs7, hence the X509_dup below.
    X509* pX509 = PKCS7_cert_from_signer_info(pPKCS7, pSignerInfo);
    SMKERNEL_FAIL_IF_SSL_IN(__func__, NULL == pX509, QOVA_E_PKCS7_SHAPE, "PKCS7_cert_from_signer_info");

    // A digest algorithm that is missing or unknown to the library gives NID_undef and is refused.
    const int nDigestAlgNID =
        NULL != pSignerInfo->digest_alg ? OBJ_obj2nid(pSignerInfo->digest_alg->algorithm) : NID_undef;
    QOVA_FAIL_IF(NID_undef == nDigestAlgNID, QOVA_E_PKCS7_SHAPE, "OBJ_obj2nid");

    Bytes signatureCopy;
    int nSignatureCopySize = 0;
    // The signature octets are copied, because the library's string is freed with pkcs7.
    nResult = CopyAsn1String(__func__, pSignerInfo->enc_digest, signatureCopy, nSignatureCopySize);
    if (QOVA_OK != nResult)
        return nResult;

    // Only a data content is read as an OCTET STRING; any other inner type has none for us.
    PKCS7* pInner = pPKCS7->d.sign->contents;
    const ASN1_OCTET_STRING* pData =
        (NULL != pInner && PKCS7_type_is_data(pInner)) ? pInner->d.data : NULL;
    Bytes contentCopy;
    int nContentCopySize = 0;
    nResult = CopyAsn1String(__func__, pData, contentCopy, nContentCopySize);
    if (QOVA_OK != nResult)
        return nResult;

    // Every copy is made before any output is written, so a failure leaves all of the caller's
    // outputs untouched.
    smkernel::X509Ptr certCopy;
    if (NULL != cert) {
        certCopy.reset(X509_dup(pX509));
        SMKERNEL_FAIL_IF_SSL_IN(__func__, !certCopy, QOVA_E_PKCS7_SHAPE, "X509_dup");
    }

    // The caller owns the duplicated certificate and releases it with X509_free.
    if (NULL != cert)
        *cert = certCopy.release();
    if (NULL != digestNID)
        *digestNID = nDigestAlgNID;
    HandOut(signatureCopy, nSignatureCopySize, signature, signatureSize);
    HandOut(contentCopy, nContentCopySize, content, contentSize);
    return QOVA_OK;
}
