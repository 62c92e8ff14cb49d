// Parses arbitrary octets lazily from a stream; the file parser must agree with the memory parser
// (same result, same indefinite flags), and both encoders must write what the memory parse encodes
// to.
#include "DerMemoryRoundTrip.h"
#include "NodeEx.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Encodes the tree into a new[] buffer from the encoder, copies the octets into out only on
// success, and frees the buffer either way; no depth pointer is passed, so unlike der_fuzz::Encode
// no depth is checked.
bool EncodeToMemory(NodeEx* root, std::vector<unsigned char>* out)
{
    unsigned char* encoded = nullptr;
    int size = 0;
    const bool ok = QOVA_OK == EncodeASN1ToMemory(root, &encoded, &size, nullptr);
    if (ok)
        out->assign(encoded, encoded + size);
    delete[] encoded;
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input is skipped before either parser runs.
    if (0 == size)
        return 0;
    std::vector<unsigned char> input(data, data + size);
    NodeEx* raw = nullptr;
    const unsigned int memoryResult = DecodeASN1MemoryEx(input.data(), input.size(), &raw);
    NodeExPtr fromMemory(raw);

    // The stream reads the same copy the memory parser saw; without a stream the input is dropped.
    FILE* file = fmemopen(input.data(), input.size(), "rb");
    if (nullptr == file)
        return 0;
    raw = nullptr;
    const unsigned int fileResult = DecodeASN1FileEx(file, &raw);
    NodeExPtr fromFile(raw);
    // Both parsers must give the same result code, failures included.
    if (memoryResult != fileResult)
        __builtin_trap();

    if (QOVA_OK == fileResult) {
        if (!der_fuzz::SameFlags(fromMemory.get(), fromFile.get()))
            __builtin_trap();
        std::vector<unsigned char> expected, viaMemory;
        // The memory-parsed tree's octets are the reference: the file-parsed tree must encode to
        // them in memory and, below, through a stream.
        if (!EncodeToMemory(fromMemory.get(), &expected) || !EncodeToMemory(fromFile.get(), &viaMemory) ||
            expected != viaMemory)
            __builtin_trap();

        char* written = nullptr;
        size_t writtenSize = 0;
        FILE* out = open_memstream(&written, &writtenSize);
        if (nullptr == out)
            __builtin_trap();
        int count = 0;
        if (QOVA_OK != EncodeASN1ToFile(fromFile.get(), out, &count, nullptr))
            __builtin_trap();
        fclose(out);
        // After fclose flushes the stream, the count the encoder reports must equal the bytes
        // written.
        if (static_cast<size_t>(count) != writtenSize ||
            std::vector<unsigned char>(written, written + writtenSize) != expected)
            __builtin_trap();
        free(written);
    }
    // The file-parsed tree is released before the stream it was read from is closed.
    fromFile.reset();
    fclose(file);
    return 0;
}
