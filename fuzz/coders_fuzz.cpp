// coders_fuzz.cpp: libFuzzer target for the Base64 and quoted-printable decoders, which read text
// from the update server. Each output buffer is sized by the coder's own bound plus a guarded
// margin; a write into the margin, or a round trip that does not give the input back, aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Coders.h"

namespace
{
const size_t kMargin = 16;
const unsigned char kGuard = 0xA5;

void CheckGuard(const std::vector<char>& buf, size_t bound, int written)
{
    if (written < 0 || size_t(written) > bound)
        abort();
    for (size_t i = bound; i < buf.size(); ++i)
        if ((unsigned char)buf[i] != kGuard)
            abort();
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // Exactly the input's bytes, so that a read past the end is caught.
    std::vector<char> in(data, data + size);
    unsigned int n = (unsigned int)size;

    size_t bound = size_t(CMailCoder::Base64DecodeSize(int(size)));
    std::vector<char> out(bound + kMargin, char(kGuard));
    CheckGuard(out, bound, CMailCoder::base64_decode(in.data(), n, out.data()));

    // Quoted-printable decoding never grows its input.
    out.assign(size + kMargin, char(kGuard));
    CheckGuard(out, size, CMailCoder::quoted_decode(in.data(), n, out.data()));

    // The input as binary data: both encodings must come back unchanged.
    if (size > 0)
    {
        bound = size_t(CMailCoder::Base64EncodeSize(int(size)));
        std::vector<char> text(bound + kMargin, char(kGuard));
        int len = CMailCoder::base64_encode(in.data(), n, text.data());
        CheckGuard(text, bound, len);
        out.assign(size + kMargin, char(kGuard));
        int back = CMailCoder::base64_decode(text.data(), (unsigned int)len, out.data());
        CheckGuard(out, size, back);
        if (size_t(back) != size || memcmp(out.data(), data, size) != 0)
            abort();

        bound = size_t(CMailCoder::QuotedEncodeSize(int(size)));   // includes the NUL
        text.assign(bound + kMargin, char(kGuard));
        len = CMailCoder::quoted_encode(in.data(), n, text.data());
        CheckGuard(text, bound, len + 1);
        out.assign(size + kMargin, char(kGuard));
        back = CMailCoder::quoted_decode(text.data(), (unsigned int)len, out.data());
        CheckGuard(out, size, back);
        if (size_t(back) != size || memcmp(out.data(), data, size) != 0)
            abort();
    }
    return 0;
}
