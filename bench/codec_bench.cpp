// codec_bench.cpp: the per-packet and per-login costs of the codecs: a fresh cipher key set-up
// with one 16-byte encipherment (every keepalive sent or received), MD5 of a password (every
// web-service call) and a Base64 round trip of the login's auth block.
#include <benchmark/benchmark.h>

#include <cstring>

#include "Coders.h"
#include "blowfish.h"
#include "md5.h"

static void BM_CipherKeySetupAnd16Bytes(benchmark::State& state)
{
    const unsigned char challenge[16] = {0x8f, 0x3a, 0x1c, 0x5e, 0x00, 0x11, 0x22, 0x33,
                                         0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
    char packet[20] = {5, 0, 0, 0, 10, 0, 0, 0, 100, 0, 0, 0};
    for (auto _ : state)
    {
        CBlowfish bf(challenge, sizeof(challenge));
        bf.EnCode(packet + 4, packet + 4, 16);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_CipherKeySetupAnd16Bytes);

static void BM_Md5HexOf64BytePassword(benchmark::State& state)
{
    unsigned char password[64];
    memset(password, 'p', sizeof(password));
    unsigned char hex[33];
    for (auto _ : state)
    {
        MD5(password, sizeof(password), hex);
        benchmark::DoNotOptimize(hex);
    }
}
BENCHMARK(BM_Md5HexOf64BytePassword);

static void BM_Base64RoundTrip100Bytes(benchmark::State& state)
{
    char block[100];
    for (int i = 0; i < 100; ++i)
        block[i] = char(i * 37);
    char text[160];
    char back[128];
    for (auto _ : state)
    {
        int n = CMailCoder::base64_encode(block, sizeof(block), text);
        int m = CMailCoder::base64_decode(text, (unsigned int)n, back);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(back);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 100);
}
BENCHMARK(BM_Base64RoundTrip100Bytes);
