/*
 * Tests a Blowfish cipher wrapper, CBlowfish, which encrypts and decrypts a buffer in 8-byte ECB
 * blocks. Known answers fix its output for a 12-byte key and for a 16-byte challenge key. Other
 * tests check that bytes after the last whole block are copied through unchanged. They also check
 * that keys are cut at 56 bytes, that an empty or absent key behaves as one zero byte, and that
 * SetKey fully rekeys an object.
 */
#include "blowfish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace
{
// Takes the vector by value, so the caller's data stays as it was; source and destination are the
// same buffer, so the encryption happens in place.
std::string EnCodeHex(CBlowfish& bf, std::vector<unsigned char> data)
{
    bf.EnCode(reinterpret_cast<char*>(data.data()), reinterpret_cast<char*>(data.data()), data.size());
    return ToHex(data.data(), data.size());
}

// The literal holds 12 characters plus its terminator; the tests pass 12 as the length, so the
// terminator is not part of the key.
const unsigned char kKey[] = "QuillmoorKey";
}

// These answers come from the service: they hold only with the protocol's tables and
// little-endian halves, so they pin both.
TEST(Blowfish, KnownAnswersOfTheService)
{
    CBlowfish bf(kKey, 12);
    EXPECT_EQ(EnCodeHex(bf, FromHex("000102030405060708090a0b0c0d0e0f")), "8fc86e03efb8afedcc91e989dc9f7d35");
    EXPECT_EQ(EnCodeHex(bf, FromHex("000102030405060708090a0b0c0d0e0f10111213")),
              "8fc86e03efb8afedcc91e989dc9f7d3510111213");

    // A keepalive packet (chat ID 5, operation 10, ID 100, sum -110) keyed with a 16-byte challenge;
    // the chat ID stays in clear.
    std::vector<unsigned char> challenge = FromHex("8f3a1c5e00112233445566778899aabb");
    CBlowfish ka(challenge.data(), (unsigned int)challenge.size());
    std::vector<unsigned char> packet = FromHex("050000000a0000006400000092ffffff00000000");
    // Starting at offset 4 leaves the chat ID in clear; the 16 bytes that follow are two whole
    // blocks, so the whole rest of the packet is encrypted.
    ka.EnCode(reinterpret_cast<char*>(&packet[4]), reinterpret_cast<char*>(&packet[4]), 16);
    EXPECT_EQ(ToHex(packet.data(), packet.size()), "05000000342b85ac0de4953fe1523089037a6c3b");
}

TEST(Blowfish, RoundTripKeepsTailAndSourceApart)
{
    CBlowfish bf(kKey, 12);
    std::vector<unsigned char> plain(20);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = (unsigned char)(i * 37 + 1);
    std::vector<unsigned char> enc(20), dec(20);
    std::vector<unsigned char> before = plain;

    EXPECT_EQ(bf.EnCode(reinterpret_cast<char*>(plain.data()), reinterpret_cast<char*>(enc.data()), 20), 0);
    EXPECT_EQ(plain, before);                                        // source untouched
    EXPECT_NE(std::vector<unsigned char>(enc.begin(), enc.begin() + 16),
              std::vector<unsigned char>(plain.begin(), plain.begin() + 16));
    // 20 bytes make two blocks (16 bytes) plus a 4-byte tail, and the tail is only copied.
    EXPECT_TRUE(std::equal(enc.begin() + 16, enc.end(), plain.begin() + 16));   // remainder stays plain

    EXPECT_EQ(bf.DeCode(reinterpret_cast<char*>(enc.data()), reinterpret_cast<char*>(dec.data()), 20), 0);
    EXPECT_EQ(dec, plain);
}

TEST(Blowfish, EcbGivesTheSameBlockInEveryPosition)
{
    CBlowfish bf(kKey, 12);
    unsigned char buf[24];
    for (int i = 0; i < 24; ++i)
        buf[i] = (unsigned char)("ABCDEFGH"[i % 8]);
    bf.EnCode(reinterpret_cast<char*>(buf), reinterpret_cast<char*>(buf), sizeof(buf));
    EXPECT_EQ(memcmp(buf, buf + 8, 8), 0);
    EXPECT_EQ(memcmp(buf, buf + 16, 8), 0);
}

TEST(Blowfish, KeysPastFiftySixBytesAreCut)
{
    unsigned char longKey[64];
    for (int i = 0; i < 64; ++i)
        longKey[i] = (unsigned char)(i * 11 + 3);
    // Keys of 57 and 64 bytes match the 56-byte key, while 55 bytes does not, so byte 56 still
    // counts and every later byte is ignored.
    CBlowfish k56(longKey, 56), k57(longKey, 57), k64(longKey, 64), k55(longKey, 55);
    std::vector<unsigned char> block = FromHex("0011223344556677");
    std::string r56 = EnCodeHex(k56, block);
    EXPECT_EQ(EnCodeHex(k57, block), r56);
    EXPECT_EQ(EnCodeHex(k64, block), r56);
    EXPECT_NE(EnCodeHex(k55, block), r56);
}

// An empty challenge is keyed as a single zero byte: defined output, no read outside the key.
TEST(Blowfish, EmptyKeyActsAsOneZeroByte)
{
    const unsigned char zero[1] = {0};
    // The default-constructed object is expected to be keyed like the empty key.
    CBlowfish empty(nullptr, 0), single(zero, 1), unkeyed;
    CBlowfish emptyButPointed(kKey, 0);
    std::vector<unsigned char> block = FromHex("0123456789abcdef");
    std::string r = EnCodeHex(single, block);
    EXPECT_EQ(EnCodeHex(empty, block), r);
    EXPECT_EQ(EnCodeHex(emptyButPointed, block), r);
    EXPECT_EQ(EnCodeHex(unkeyed, block), r);
    EXPECT_NE(r, ToHex(block.data(), block.size()));
}

TEST(Blowfish, SetKeyReplacesTheWholeSchedule)
{
    CBlowfish reused(reinterpret_cast<const unsigned char*>("first key"), 9);
    reused.SetKey(kKey, 12);
    CBlowfish fresh(kKey, 12);
    std::vector<unsigned char> block = FromHex("000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(EnCodeHex(reused, block), EnCodeHex(fresh, block));
}
